/*
 * Brings the steriliser and batch blocks to a known state and steps them together. SetUp clears
 * and cold-starts the records of each instance, runs both blocks once with flags 0x41, shortens
 * the cycle times, wires one input and empties the message queues. A test then writes inputs
 * straight into the records, calls cycle() and reads the results from the same records or from
 * texts(). The records, the wire table, the hooks and g_access are global, so TearDown has to put
 * the shared switches and hooks back for the next test.
 */
#pragma once
// The steriliser on the test clock: its two instances with fresh records and their batches, the
// group queues its messages go to, input 1 wired, and one engine cycle of 125 ms at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "blockgen/Steriliser.h"
#include "blockgen/batch.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "steriliser/steriliser.h"
#include "systime/system_ticks.h"
#include "testsupport/group_queues.h"
#include "testsupport/param_hooks.h"
#include "wiring/wire_table.h"

namespace stertest {

// Returned by the access hook that SetUp installs, so a test changes the front panel's access
// level just by assigning it.
inline u8 g_access = 0;

class SteriliserTest : public ::testing::Test {
protected:
    testsupport::GroupQueues queues;

    // Tests that loop over a table call this again for each case, so it must work from any state
    // an earlier case left, including a running cycle or queued messages.
    void SetUp() override {
        s_cold_start.store(1);  // the block's NV writes stay in the mirror: no storage here
        g_access = 0;
        testsupport::set_ui_sources([](void*) { return g_access; }, nullptr);
        batch_block::set_history_ready([] { return true; });
        instrument_nv()->batch_scope = 1;
        instrument_nv()->enable_steriliser = 1;
        clear_wire_table(0);
        for (u8 i = 0; i < Steriliser_MAX_INSTANCES; ++i) {
            std::memset(ram(i), 0, sizeof(Steriliser_ram_t));
            std::memset(nv(i), 0, sizeof(Steriliser_nv_t));
            Steriliser_cold_start(0, raw(i), rawNv(i), i);
            std::memset(batchRam(i), 0, sizeof(batch_ram_t));
            std::memset(batchNv(i), 0, sizeof(batch_nv_t));
            batch_cold_start(0, rawBatch(i), rawBatchNv(i), i);
            batch_execute(0x41, rawBatch(i), rawBatchNv(i), nullptr, i);
            run(i, 0x41);
            // Short cycles: one second, sterilising for eight engine cycles.
            nv(i)->target_time = 1000;
            // Starting a 121 or 134 cycle copies its own time over target_time, so these must be
            // short too. 1000 ms is eight cycles of 125 ms.
            nv(i)->time_121 = 1000;
            nv(i)->time_134 = 1000;
        }
        wire(0, 0);
        // Discards messages from the set-up runs, so texts() returns only what the test caused.
        drain();
    }
    void TearDown() override {
        clear_wire_table(0);
        batch_block::set_history_ready(nullptr);
        testsupport::reset_param_hooks();
        instrument_nv()->enable_steriliser = 0;
        instrument_nv()->batch_scope = 0;
        s_cold_start.store(0);
    }

    static u8* raw(u8 i) { return exe_get_RAM_data(make_block_key(Steriliser_CLASS_ID, i)); }
    static u8* rawNv(u8 i) { return exe_get_nv_data(make_block_key(Steriliser_CLASS_ID, i)); }
    static u8* rawBatch(u8 i) { return exe_get_RAM_data(make_block_key(batch_CLASS_ID, i)); }
    static u8* rawBatchNv(u8 i) { return exe_get_nv_data(make_block_key(batch_CLASS_ID, i)); }
    // A typed view of the same bytes the block works on, so a write through it is seen at the next
    // run.
    static Steriliser_ram_t* ram(u8 i) { return reinterpret_cast<Steriliser_ram_t*>(raw(i)); }
    static Steriliser_nv_t* nv(u8 i) { return reinterpret_cast<Steriliser_nv_t*>(rawNv(i)); }
    static batch_ram_t* batchRam(u8 i) { return reinterpret_cast<batch_ram_t*>(rawBatch(i)); }
    static batch_nv_t* batchNv(u8 i) { return reinterpret_cast<batch_nv_t*>(rawBatchNv(i)); }
    static void run(u8 i, u8 flags = 0) { Steriliser_execute(flags, raw(i), rawNv(i), nullptr, i); }
    // One engine cycle: the clock moves 125 ms, then the steriliser and its batch run.
    static void cycle(u8 i = 0, int count = 1) {
        for (int k = 0; k < count; ++k) {
            maintain_system_ticks(1);
            run(i);
            batch_execute(0, rawBatch(i), rawBatchNv(i), nullptr, i);
            batchRam(i)->start_handover = batchRam(i)->stop_handover = 0;
        }
    }
    // input counts from 0, so wire(0, 3) connects input 4. The instance number goes above the low
    // 16 bits that hold the parameter. Each call takes a free slot, so earlier wires stay.
    static void wire(u8 instance, u8 input) {
        write_wire_slot(find_empty_dest(), 0xF1000004u,
                        Steriliser_param::S0_PV_1 + input | static_cast<CISP>(instance) << 16, 0);
    }
    // Writes the record directly, without a checked write. input must be 0 to 3, as nothing here
    // tests it.
    static void setPv(u8 i, u8 input, f32 value, u8 status = 0) {
        befloat* pvs[4] = {&nv(i)->pv1, &nv(i)->pv2, &nv(i)->pv3, &nv(i)->pv4};
        u8* statuses[4] = {&nv(i)->pv1_status, &nv(i)->pv2_status, &nv(i)->pv3_status, &nv(i)->pv4_status};
        *pvs[input] = value;
        *statuses[input] = status;
    }
    // Also resets the four statuses to 0.
    static void setAll(u8 i, f32 value) {
        for (u8 k = 0; k < 4; ++k) setPv(i, k, value);
    }
    // Returns the messages of group 0 and empties the other groups. Reading takes the messages
    // out, so a second call returns only newer ones.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : queues.all(0)) out.push_back(testsupport::GroupQueues::text(r));
        for (unsigned g = 1; g < 30; ++g) queues.all(g);
        return out;
    }
    void drain() {
        for (unsigned g = 0; g < 30; ++g) queues.all(g);
    }
};

// Keeps the low byte of each character, which is enough for plain ASCII such as "Ster-1". The text
// must end with a zero.
inline std::string narrow(const char16be* t) {
    std::string s;
    for (; *t != 0; ++t) s.push_back(static_cast<char>(static_cast<u16>(*t)));
    return s;
}

}  // namespace stertest
