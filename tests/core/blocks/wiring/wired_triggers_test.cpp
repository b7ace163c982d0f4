// The Triggers that a block takes and clears (a virtual channel counter's, a custom message's, the
// archive's), wired from a source that stays at 1: the block acts once per rise of the source, and
// every write of Yes still acts once, wired or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "blockgen/CustomMessage.h"
#include "blockgen/logicoper.h"
#include "blockgen/network.h"
#include "blockgen/virtualchan.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "strings/unicode.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "testsupport/param_hooks.h"
#include "wiring/wire_table.h"
#include "wiring/wire_transfer.h"
#include "wiring/wiring.h"

namespace {

constexpr u8 kConnection = 0xFF;  // the instrument itself, as the Modbus slave writes for it
constexpr u8 kCounter = 81;

class WiredTriggers : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_ParameterDBSem == nullptr) ASSERT_TRUE(create_ParameterDBSem());
        s_cold_start.store(1);
        testsupport::set_instrument_mode([](void*) -> u8 { return 0; });  // operation
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        clear_wire_table(WS_ENGINE);
    }
    void TearDown() override {
        clear_wire_table(WS_ENGINE);
        wiring::validate_and_rebuild();
        testsupport::reset_param_hooks();
        s_cold_start.store(0);
    }
    // The trigger wired from a logic block's output, as a user wires it.
    static void wire(CISP trigger) {
        ASSERT_EQ(add_wire(logicoper_param::S0_Output, trigger, WS_ENGINE), WIRE_OK);
        wiring::set_wiring_state(WIRING_VALID);
        wiring::validate_and_rebuild();
        ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
    }
    void source(bool on) { ASSERT_TRUE(logic_.set(logicoper_param::S0_Output, on ? 1.0f : 0.0f)); }
    // The wires into the trigger's instance are copied just before it executes, as in the engine.
    static void copy_wires(CISP trigger) {
        const BlockKey key = cisp_block_key(trigger);
        const BlockKey* node = std::find(std::begin(inst_tab), std::end(inst_tab), key);
        ASSERT_NE(node, std::end(inst_tab));
        wiring::copy_wires_into(static_cast<u16>(node - std::begin(inst_tab)));
    }
    static bool write_yes(CISP trigger) { return pa_write_float(PT_F32, trigger, WS_COMMS, 0, kConnection, 1.0f) == 0; }

private:
    testsupport::BlockRun logic_{logicoper_CLASS_ID, 0};
};

TEST_F(WiredTriggers, AHeldSourceActsOncePerRiseAndEveryWriteActsOnce) {
    testsupport::GroupQueues queues;
    testsupport::BlockRun channel(virtualchan_CLASS_ID, 4);
    testsupport::BlockRun message(CustomMessage_CLASS_ID, 2);
    const CISP archive = network_param::S2_Trigger;
    int sent = 0, archived = 0;
    struct Case {
        const char* what;
        CISP trigger;
        std::function<void()> prepare;
        std::function<int()> cycle;  // runs the block's side of one engine cycle; the count of its acts
    } const cases[] = {
        {"virtual channel counter", channel.at(virtualchan_param::S1_Trigger),
         [&] {
             virtualchan_cold_start(0, channel.ram(), channel.nv(), 4);
             auto* nv = reinterpret_cast<virtualchan_nv_t*>(channel.nv());
             nv->type = 3;
             nv->operation = kCounter;
             const f32 one = 1.0f;
             nvol_write_f32_status_m(&one, 0, reinterpret_cast<u8*>(&nv->input1), 0);
             channel.run(1, FBLOCK_MODE_CONFIG);
         },
         [&] {
             channel.run(1);
             return static_cast<int>(channel.get(virtualchan_param::S1_PV));
         }},
        {"custom message", message.at(CustomMessage_param::S0_Trigger),
         [&] {
             auto* nv = reinterpret_cast<CustomMessage_nv_t*>(message.nv());
             unicode_fromAscii(nv->message, "held");
             nv->group = 1;
             message.run(1, FBLOCK_MODE_CONFIG);
         },
         [&] {
             message.run(1);
             sent += static_cast<int>(queues.all(0).size());
             return sent;
         }},
        {"archive", archive, [&] { archived = 0; },
         [&] {
             // The archiver takes a request by clearing bit 0.
             u8* t = PA_Get_Value_Pointer(archive);
             if ((*t & 1u) != 0) ++archived;
             *t = static_cast<u8>(*t & ~1u);
             return archived;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_wire_table(WS_ENGINE);
        c.prepare();
        wire(c.trigger);
        const auto cycles = [&](int n) {
            int acts = 0;
            for (int k = 0; k < n; ++k) {
                copy_wires(c.trigger);
                acts = c.cycle();
            }
            return acts;
        };
        source(false);
        EXPECT_EQ(cycles(2), 0);
        source(true);
        EXPECT_EQ(cycles(16), 1) << "two seconds of a held 1";
        source(false);
        EXPECT_EQ(cycles(2), 1);
        source(true);
        EXPECT_EQ(cycles(8), 2) << "the next rise";
        // Writes of Yes while the wired source stays at 1: each is one act.
        for (int k = 1; k <= 3; ++k) {
            ASSERT_TRUE(write_yes(c.trigger));
            EXPECT_EQ(cycles(2), 2 + k) << "write " << k;
        }
    }
}

}  // namespace
