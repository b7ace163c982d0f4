// Power cuts during wire-table edits: adding or deleting a wire shifts the later slots (two
// journalled writes per slot), replacing a source rewrites one address. After a cut at any write
// the next start (database load, then the wiring's reset and validation) must find exactly the
// table before the edit in progress or the one after it - never a wire nobody configured, and never
// a genuine wire deleted as a duplicate.
#include <cstdio>
#include <string>
#include <vector>

#include "dbstart/db_startup.h"
#include "dbstart_fixture.h"
#include "model/cisp.h"
#include "model/data_types.h"
#include "model/registry.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "param/seams.h"
#include "testsupport/build_paths.h"
#include "testsupport/golden.h"
#include "testsupport/power_cut.h"
#include "wiring/wire_edits.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace dbstart_test {
namespace {

namespace power_cut = testsupport::power_cut;
using Table = std::vector<WireSlot>;

CISP or_in(u8 instance, u8 input) { return make_cisp(LOGIC_OR_CLASS, instance, 0, input); }
CISP or_out(u8 instance) { return cisp_with_instance(LOGIC_OR_OUTPUT, instance); }

// The used slots, in order (the rest must be empty).
Table used_slots() {
    Table t;
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const WireSlot w = wire_slot(k);
        if (w.src != CISP_NONE || w.dst != CISP_NONE) t.push_back(w);
    }
    return t;
}

std::string describe(const Table& t) {
    std::string s;
    char buf[32];
    for (const WireSlot& w : t) {
        std::snprintf(buf, sizeof buf, " %08X>%08X", static_cast<unsigned>(w.src), static_cast<unsigned>(w.dst));
        s += buf;
    }
    return s.empty() ? " (empty)" : s;
}

class WireTablePowerCut : public DbStartTest {
protected:
    // A unit whose wire table holds three blocks' runs of wires, stored and started once more.
    void wired_unit() {
        configured_unit();
        start_up();
        in_task([this] {
            wiring::reset_wiring();
            for (const WireSlot& w : kInitial) ASSERT_EQ(add_wire(w.src, w.dst, WS_COMMS), WIRE_OK);
            wiring::validate_and_rebuild();
        });
        initial_ = used_slots();
        ASSERT_EQ(initial_.size(), kInitial.size());
        power_cycle();
    }

    // The start after a cut as the instrument makes it: database, then the engine's wiring reset.
    Table restarted_table() {
        start_up();
        in_task([] { wiring::reset_wiring(); });
        EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);
        return used_slots();
    }

    const Table kInitial = {
        {or_out(0), or_in(1, 0)}, {or_out(0), or_in(1, 1)}, {or_out(0), or_in(2, 0)},
        {or_out(1), or_in(3, 0)}, {or_out(2), or_in(4, 0)},
    };
    Table initial_;  // as stored: a block's wires are inserted at the start of its run
};

TEST_F(WireTablePowerCut, AddDeleteAndReplaceLeaveTheTableBeforeOrAfterTheEditInProgress) {
    wired_unit();
    save_state();
    const std::vector<std::function<void()>> steps = {
        // into block 2's run: slots 3 and 4 move down
        [] { ASSERT_TRUE(exe_modify_wiring(or_out(0), or_in(2, 1), WS_COMMS)); },
        // the first wire: every later slot moves up
        [] { ASSERT_TRUE(exe_modify_wiring(CISP_NONE, or_in(1, 0), WS_COMMS)); },
        // a new source for a wire, in its slot
        [] { ASSERT_TRUE(exe_modify_wiring(or_out(5), or_in(3, 0), WS_COMMS)); },
        // a block's first wire, after the last used slot
        [] { ASSERT_TRUE(exe_modify_wiring(or_out(6), or_in(7, 0), WS_COMMS)); },
        // a wire in the middle of a run
        [] { ASSERT_TRUE(exe_modify_wiring(CISP_NONE, or_in(2, 0), WS_COMMS)); },
    };
    std::vector<Table> model(steps.size() + 1);
    bool modelled = false;
    const auto operation = [&] {
        nvol_database_startup_operations();
        wiring::reset_wiring();
        if (!modelled) model[0] = used_slots();
        for (std::size_t k = 0; k < steps.size(); ++k) {
            power_cut::step(static_cast<int>(k + 1));
            steps[k]();
            if (!modelled) model[k + 1] = used_slots();
        }
        modelled = true;
    };
    power_cut::Scenario s = saved_state_scenario("wire_table_edits", operation, 40);
    s.check = [&](const power_cut::Cut& cut) {
        ASSERT_TRUE(modelled);
        power_cycle();
        const Table now = restarted_table();
        const std::size_t after = static_cast<std::size_t>(cut.step);
        const std::size_t before = after == 0 ? 0 : after - 1;
        EXPECT_TRUE(now == model[before] || now == model[after])
            << "step " << after << ":\n now   " << describe(now) << "\n before" << describe(model[before])
            << "\n after " << describe(model[after]);
        EXPECT_TRUE(database_consistent());
    };
    power_cut::run(s);
    ASSERT_EQ(model[1].size(), 6u);
    EXPECT_EQ(model[5].size(), 5u);
}

// The wire table's stored form: slot k of the table at 8 k bytes from the Wiring class's area in the
// EEPROM image, big-endian source then destination, empty ends 0xFFFFFFFF. Fixture: the area's
// offset (4 bytes), then the first six slots as stored; they load as the wires written.
TEST_F(WireTablePowerCut, StoredTableMatchesItsGoldenBytes) {
    wired_unit();
    const u32 area = g_nv_class_offset[class_translate[WIRING_CLASS]];
    std::vector<u8> bytes(4);
    store_be<u32>(bytes.data(), area);
    bytes.insert(bytes.end(), eeprom(area), eeprom(area) + 6 * 8);
    EXPECT_TRUE(testsupport::golden::matches(std::filesystem::path(QM_GOLDEN_DIR) / "wire_table.hex", bytes));
    EXPECT_EQ(restarted_table(), initial_);
}

// An intent whose table is neither the one it started from nor one of its interrupted states (the
// EEPROM area restored from the configuration image since, say) is dropped and the table kept.
TEST_F(WireTablePowerCut, AnIntentThatFitsNoInterruptedStateLeavesTheTableAlone) {
    wired_unit();
    // an add into slot 0 recorded against other tables (CRCs of neither before nor after)
    u8 intent[20] = {'W', 1, 0, 0};
    store_be<u32>(intent + 4, or_out(3));
    store_be<u32>(intent + 8, or_in(5, 0));
    store_be<u32>(intent + 12, 0x12345678);
    store_be<u32>(intent + 16, 0x9ABCDEF0);
    ASSERT_EQ(nvol::store_edit_intent(intent, sizeof intent), 0);
    EXPECT_EQ(restarted_table(), initial_);
    u8 left[NV_INTENT_BYTES];
    EXPECT_EQ(nvol::load_edit_intent(left), 0);
}

// The edit journal is kept twice in FRAM, each copy sealed. A cut during an add whose primary copy
// then reads with one bit of the wire wrong (its seal no longer fits) must still end in the table
// before or after the add: the damaged copy is passed over for the other one, never acted on.
TEST_F(WireTablePowerCut, AJournalCopyWhoseSealFailsIsPassedOverForTheOther) {
    wired_unit();
    save_state();
    Table before;
    Table after;
    const auto operation = [&] {
        nvol_database_startup_operations();
        wiring::reset_wiring();
        before = used_slots();
        power_cut::step(1);
        ASSERT_TRUE(exe_modify_wiring(or_out(0), or_in(2, 1), WS_COMMS));
        after = used_slots();
    };
    int damaged_live_copies = 0;
    power_cut::Scenario s = saved_state_scenario("wire_table_damaged_journal", operation, 40);
    s.check = [&](const power_cut::Cut& cut) {
        power_cycle();
        u8* primary = fram(FRAM_PRIMARY, NVOL_FRAM_EDIT_INTENT);
        if (primary[0] != 0) ++damaged_live_copies;
        primary[1 + 11] ^= 0x01;  // the wire's destination, low byte
        const Table now = restarted_table();
        EXPECT_TRUE(now == before || now == after) << "cut " << cut.id() << ":\n now   " << describe(now) << "\n before"
                                                   << describe(before) << "\n after " << describe(after);
        u8 left[NV_INTENT_BYTES];
        EXPECT_EQ(nvol::load_edit_intent(left), 0);
    };
    power_cut::run(s);
    EXPECT_GT(damaged_live_copies, 0);
}

}  // namespace
}  // namespace dbstart_test
