/*
 * Gives the batch tests a clean block to work on and short ways to drive it. A test sets request
 * or setting fields directly in an instance's records, runs cycles with run or runAll, and then
 * reads the records, the hand-over bytes and the group queues. The hooks installed by SetUp read
 * g_ready and g_mode at each call, so a test changes readiness or mode just by assigning them. The
 * records, the hooks and the instrument settings are shared, so SetUp rebuilds them, and some
 * tests call it again to start each table case afresh.
 */
#pragma once
// The batch block on the test clock: its instances with fresh records, the group queues its
// messages go to, history readiness and the instrument's mode and scope as a test sets them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "blockgen/batch.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "testsupport/param_hooks.h"

namespace batchtest {

inline bool g_ready = true;
inline u8 g_mode = 0;

inline std::u16string wide(const std::string& s) { return {s.begin(), s.end()}; }
// The extra element stays zero and terminates the text. Going through u8 keeps a character above
// 127 from being sign-extended into the 16-bit unit.
inline std::vector<char16be> be_text(const std::string& s) {
    std::vector<char16be> out(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<u8>(s[i]);
    return out;
}
inline std::string narrow(const char16be* t) {
    std::string s;
    for (; *t != 0; ++t) s.push_back(static_cast<char>(static_cast<u16>(*t)));
    return s;
}

class BatchTest : public ::testing::Test {
protected:
    testsupport::GroupQueues queues;

    void SetUp() override {
        s_cold_start.store(1);  // the block's NV writes stay in the mirror: no storage here
        g_ready = true;
        g_mode = 0;
        batch_block::set_history_ready([] { return g_ready; });
        testsupport::set_instrument_mode([](void*) { return g_mode; });
        instrument_nv()->batch_scope = 1;  // Group
        instrument_nv()->enable_steriliser = 0;
        // Every instance is prepared, not just the one under test, because instrument scope lets
        // instance 0 act on all of them. The records are zeroed before the cold start, so nothing
        // from an earlier test remains in fields it leaves alone.
        for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) {
            std::memset(ram(i), 0, sizeof(batch_ram_t));
            std::memset(nv(i), 0, sizeof(batch_nv_t));
            batch_cold_start(0, raw_ram(i), raw_nv(i), i);
            run(i, 0x41);  // the start-up configuration cycle
        }
        // Messages queued while starting up are thrown away, so a test sees its own.
        drain();
    }
    void TearDown() override {
        batch_block::set_history_ready(nullptr);
        testsupport::reset_param_hooks();
        instrument_nv()->batch_scope = 0;
        s_cold_start.store(0);
    }

    static u8* raw_ram(u8 i) { return exe_get_RAM_data(make_block_key(batch_CLASS_ID, i)); }
    static u8* raw_nv(u8 i) { return exe_get_nv_data(make_block_key(batch_CLASS_ID, i)); }
    static batch_ram_t* ram(u8 i) { return reinterpret_cast<batch_ram_t*>(raw_ram(i)); }
    static batch_nv_t* nv(u8 i) { return reinterpret_cast<batch_nv_t*>(raw_nv(i)); }
    static void run(u8 i, u8 flags = 0) { batch_execute(flags, raw_ram(i), raw_nv(i), nullptr, i); }
    static void runAll(u8 flags = 0) {
        for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) run(i, flags);
    }
    static void setMode(u8 i, u8 mode) { nv(i)->mode = mode; }
    static void start(u8 i) { ram(i)->start_request = 1; }
    static void stop(u8 i) { ram(i)->stop_request = 1; }
    // The recorder takes the hand-over bytes at the end of the cycle.
    static std::pair<u8, u8> takeHandover(u8 i) {
        const std::pair<u8, u8> got{ram(i)->start_handover, ram(i)->stop_handover};
        ram(i)->start_handover = ram(i)->stop_handover = 0;
        return got;
    }
    // Fetching the messages also removes them, so a second call returns just the newer ones. Each
    // one is checked to be of category 16 on the way.
    std::vector<std::string> texts(unsigned group) {
        std::vector<std::string> out;
        for (const auto& r : queues.all(group)) {
            EXPECT_EQ(testsupport::GroupQueues::category(r), 16u);
            out.push_back(testsupport::GroupQueues::text(r));
        }
        return out;
    }
    void drain() {
        // Covers groups 0 to 29, one for each batch instance.
        for (unsigned g = 0; g < 30; ++g) queues.all(g);
    }
};

}  // namespace batchtest
