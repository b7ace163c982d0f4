// Power cuts during the database start-up and during writes in operation, through the shared
// power-cut runner: every write to the battery-backed window and every file write of the state
// directory is a cut point; after each cut the board starts again on what survived. Replay a
// failing cut with QM_POWERCUT_AT=<id>; QM_POWERCUT_ALL=1 (optionally QM_POWERCUT_SHARD=i/n) runs
// every cut.
#include <gtest/gtest-spi.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart_fixture.h"
#include "hw/sim_board.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "model/registry.h"
#include "nvmem/config_image.h"
#include "nvmem/nv_map.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"
#include "testsupport/power_cut.h"

namespace dbstart_test {
namespace {

namespace power_cut = testsupport::power_cut;
using power_cut::Cut;

// What the scenario's model says the durable configuration is: the whole used EEPROM area, the
// runtime value and both revisions.
struct Durable {
    std::vector<u8> eeprom;
    i32 output = 0;
    u32 config_revision = 0;
    u32 security_revision = 0;
    bool operator==(const Durable&) const = default;
};

class DbStartPowerCut : public DbStartTest {
protected:
    static void expect_defaults() {
        EXPECT_EQ(language(), 0);
        EXPECT_EQ(output_value(), 1);
        EXPECT_EQ(instrument_clear_memory(), 0);
        EXPECT_EQ(nvol_invalid_pa.load(), 0);
    }

    // The state after a start: EEPROM bytes as stored, values as loaded.
    static Durable durable() {
        Durable d;
        d.eeprom.assign(eeprom(0), eeprom(0) + NV_MIRROR_BYTES);
        d.output = output_value();
        d.config_revision = nvol_write_record().config_revision;
        d.security_revision = nvol_write_record().security_revision;
        return d;
    }

    // A scenario on the saved state: its operation runs as the main task would run it; after a cut
    // the board is powered on again, starts up, and check runs on what it loaded.
    power_cut::Scenario scenario(const char* name, std::function<void()> operation, unsigned ci_cuts,
                                 std::function<void(const Cut&)> check) {
        power_cut::Scenario s = saved_state_scenario(name, std::move(operation), ci_cuts);
        s.check = [this, check = std::move(check)](const Cut& cut) {
            power_cycle();
            start_up();
            check(cut);
            EXPECT_TRUE(database_consistent());
        };
        return s;
    }

    // Steps of writes in operation after a start-up: after any cut the start finds the durable state
    // exactly as before the step in progress or as after it. The states after each step are taken
    // from the run without a cut. Acknowledged: each step ends as a Modbus write's answer waits, for
    // the storage task's commit, and the host's own power goes instead of the board's; every step
    // answered is then kept as well.
    // At every moment: the host's power goes at each moment of the scenario (of a short one: with
    // checkpoints among its steps, those inside them included).
    enum class Loss { BoardPowerCut, HostPowerLossAfterAcknowledgedSteps, HostPowerLossAtEveryMoment };
    void writes_in_operation(const char* name, const std::vector<std::function<void()>>& steps, unsigned ci_cuts,
                             Loss loss = Loss::BoardPowerCut) {
        configured_unit();
        save_state();
        std::vector<Durable> model(steps.size() + 1);
        bool modelled = false;
        const bool everyMoment = loss == Loss::HostPowerLossAtEveryMoment;
        const bool acknowledged = loss == Loss::HostPowerLossAfterAcknowledgedSteps || everyMoment;
        const auto operation = [&] {
            std::optional<nvol_task> storage;
            if (acknowledged) storage.emplace(nullptr);
            nvol_database_startup_operations();
            for (std::size_t k = 0; k < steps.size(); ++k) {
                if (!modelled && k == 0) model[0] = durable();
                power_cut::step(static_cast<int>(k + 1));
                steps[k]();
                if (acknowledged) {
                    const u32 ticket = nvol::commit_ticket();
                    EXPECT_FALSE(nvol::wait_for_commit(ticket, 0));  // asks the task for its commit
                    storage->next_transaction();
                    EXPECT_TRUE(nvol::wait_for_commit(ticket, 0)) << "step " << k + 1 << " answered";
                }
                if (!modelled) model[k + 1] = durable();
            }
            modelled = true;
        };
        const auto check = [&](int step) {
            ASSERT_TRUE(modelled);
            EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
            EXPECT_EQ(nvol_invalid_pa.load(), 0);
            // Writes before the first step belong to the start-up, which changes no value.
            const std::size_t after = static_cast<std::size_t>(step);
            const std::size_t before = after == 0 ? 0 : after - 1;
            const Durable now = durable();
            if (now == model[before] || now == model[after]) return;
            const Durable& expected = model[after];
            std::size_t first = 0;
            while (first < now.eeprom.size() && now.eeprom[first] == expected.eeprom[first]) ++first;
            ADD_FAILURE() << "neither the state before step " << after << " nor after it: EEPROM differs from "
                          << "after at byte " << first << ", value " << now.output << " (" << model[before].output
                          << " or " << expected.output << "), revisions " << now.config_revision << "/"
                          << now.security_revision;
        };
        power_cut::Scenario s = scenario(name, operation, ci_cuts, [&](const Cut& cut) { check(cut.step); });
        if (!acknowledged) {
            power_cut::run(s);
            return;
        }
        s.lose_unsynced = [](const std::function<bool(std::uint32_t)>& keep) {
            return hw::loseUnsyncedMemoryWrites(keep);
        };
        s.check_host_loss = [&](const power_cut::HostLoss& at) {
            power_cycle();
            start_up();
            check(at.step);
            EXPECT_TRUE(database_consistent());
        };
        s.ci_host_losses = ci_cuts;
        s.every_host_loss = everyMoment;
        power_cut::run_host_losses(s);
    }
};

TEST_F(DbStartPowerCut, ColdStartOfNewUnitEndsInColdStartWithItsReason) {
    save_state();
    power_cut::run(scenario(
        "new_unit_cold_start", [] { nvol_database_startup_operations(); }, 20,
        [](const Cut&) {
            // Reason 0 only when the cut came after the rebuild was complete.
            const u8 reason = g_coldstart_msg.load();
            EXPECT_TRUE(reason == COLDSTART_NONE || reason == COLDSTART_VIRGIN || reason == COLDSTART_INVALID_REVISION)
                << int(reason);
            expect_defaults();
        }));
}

TEST_F(DbStartPowerCut, UserColdStartEndsInColdStartWithItsReason) {
    configured_unit();
    start_up();
    instrument_set_clear_memory();
    save_state();
    power_cut::run(scenario(
        "user_cold_start", [] { nvol_database_startup_operations(); }, 20,
        [](const Cut&) {
            const u8 reason = g_coldstart_msg.load();
            EXPECT_TRUE(reason == COLDSTART_NONE || reason == COLDSTART_USER_REQUESTED ||
                        reason == COLDSTART_INVALID_REVISION)
                << int(reason);
            expect_defaults();
        }));
}

// Journalled configuration writes of one byte and runtime slot writes.
TEST_F(DbStartPowerCut, WritesInOperationKeepTheStateBeforeOrAfterTheWriteInProgress) {
    writes_in_operation(
        "byte_and_slot_writes",
        {[] { write_language(7); }, [] { write_output(-2); }, [] { write_language(9); }, [] { write_output(825); }},
        120);
}

// The same writes, each answered as a Modbus master's is: a host power loss at any moment keeps
// every answered write, and the step in progress whole or not at all.
TEST_F(DbStartPowerCut, AnsweredWritesSurviveAHostPowerLoss) {
    writes_in_operation(
        "answered_writes",
        {[] { write_language(7); }, [] { write_output(-2); }, [] { write_language(9); }, [] { write_output(825); }}, 40,
        Loss::HostPowerLossAfterAcknowledgedSteps);
}

// An answered write, a checkpoint as a step of its own (it changes no value), and a write after
// it; the host's power goes at every moment, those inside the checkpoint included: the journal
// starts anew only once the memory files are on the disk, so the answered write survives.
TEST_F(DbStartPowerCut, AnsweredWritesSurviveAHostPowerLossInACheckpoint) {
    writes_in_operation(
        "answered_writes_checkpoint",
        {[] { write_language(7); }, [] { EXPECT_TRUE(hw::checkpointMemories()); }, [] { write_output(-2); }}, 0,
        Loss::HostPowerLossAtEveryMoment);
}

// Multi-byte journalled writes, checked in order: 2 and 4 bytes, and a string (one journalled write
// per character). 0x7F00FF01 over 0 torn after two bytes keeps the 8-bit sum of the area.
TEST_F(DbStartPowerCut, MultiByteWritesKeepTheStateBeforeOrAfterTheWriteInProgress) {
    const auto u32_field = [] { return reinterpret_cast<u8*>(&instrument_nv()->setpoint_colour); };
    const auto i16_field = [] { return reinterpret_cast<u8*>(&instrument_nv()->home_page_timeout); };
    // A string is stored one journalled character at a time, so each character is a step.
    const auto name_char = [](std::size_t k, char c) {
        return
            [=] { nvol_write_unicode_char_m(static_cast<u8>(c), reinterpret_cast<u8*>(&instrument_nv()->name[k]), 0); };
    };
    writes_in_operation(
        "multi_byte_writes",
        {[=] { nvol_write_uint32_m(0, u32_field(), 0); }, [=] { nvol_write_uint32_m(0x7F00FF01u, u32_field(), 0); },
         [=] { nvol_write_uint32_m(0x80FF0100u, u32_field(), 0); }, [=] { nvol_write_int16_m(0x1234, i16_field(), 0); },
         [=] { nvol_write_int16_m(-0x1234, i16_field(), 0); }, [] { write_output(0x01020304); }, name_char(0, 'K'),
         name_char(1, 'i'), name_char(2, 'l'), name_char(3, 'n'), name_char(4, 0)},
        100);
}

// An EEPROM area that fails its check is restored from the configuration image (one long write of
// the whole area): a cut anywhere in it leaves an area the next start restores again, so the
// configuration survives.
TEST_F(DbStartPowerCut, RestoreFromTheImageEndsWithTheConfigurationWhateverTheCut) {
    configured_unit();
    start_up();
    // a byte no journalled write explains: the area fails its check
    const u32 spoiled = 1000;
    *eeprom(spoiled) = static_cast<u8>(~*eeprom(spoiled));
    save_state();
    power_cut::run(scenario(
        "image_restore", [] { nvol_database_startup_operations(); }, 20,
        [](const Cut&) {
            EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
            EXPECT_EQ(language(), 4);
            EXPECT_EQ(output_value(), 35);
            EXPECT_EQ(nvol_invalid_pa.load(), 0);
        }));
}

// The configuration image rewritten after a change, then rewritten again (a later durable write),
// cut anywhere; after each cut the EEPROM area is damaged so that the next start must restore it
// from the image. The start loads the area after the change, whole, or (only while the first
// rewrite had not returned) refuses the old image's area, which the journal no longer matches.
class ImageRewrite : public DbStartPowerCut {
protected:
    static std::vector<u8> area() { return {eeprom(0), eeprom(0) + kEepromSize}; }
    // Two journalled writes: repeating the last one cannot make an old area the new one.
    static void change() {
        write_language(9);
        nvol_write_uint32_m(0x01020304u, reinterpret_cast<u8*>(&instrument_nv()->setpoint_colour), 0);
    }

    // A start on the state as left, with the area damaged: what the image restores.
    void restart_from_image(int step) {
        power_cycle();
        *eeprom(kSpoiled) = static_cast<u8>(~*eeprom(kSpoiled));
        const std::string out = start_up();
        EXPECT_NE(out.find("Read config from file"), std::string::npos) << "the start restores the area:\n" << out;
        verify(step);
    }
    // The new area, loaded; or, while the rewrite had not returned, an image too old for the journal
    // (an old area with the last write repeated) refused as an invalid database, never loaded.
    void verify(int step) const {
        if (area() == changed_) {
            EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
            EXPECT_EQ(language(), 9);
            return;
        }
        EXPECT_LT(step, 2) << "the image rewrite had returned: its area is lost";
        EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_INVALID_DATABASE) << "an area the journal does not match is loaded";
    }

    static constexpr u32 kSpoiled = 1000;  // a byte no journalled write explains
    std::vector<u8> changed_;
};

TEST_F(ImageRewrite, ACutRewriteLoadsTheNewAreaOrRefusesTheOld) {
    configured_unit();
    start_up();
    change();
    changed_ = area();
    save_state();
    const auto operation = [] {
        power_cut::step(1);
        ASSERT_EQ(write_config_file(), 0);
        power_cut::step(2);
        ASSERT_EQ(write_config_file(), 0);
    };
    power_cut::Scenario s = saved_state_scenario("image_rewrite", operation, 30);
    s.check = [this](const Cut& cut) { restart_from_image(cut.step); };
    power_cut::run(s);
}

// The check itself: an image still holding the area from before the change once its rewrite had
// returned is refused; the rewritten image passes.
TEST_F(ImageRewrite, TheCheckRefusesAnImageStaleAfterItsRewriteReturned) {
    configured_unit();
    start_up();
    const std::filesystem::path image = state_dir() / "system" / "eeprom.bin.zip";
    const std::filesystem::path old = state_dir() / "old-image";
    std::filesystem::copy_file(image, old);
    change();
    changed_ = area();
    in_task([] { ASSERT_EQ(write_config_file(), 0); });
    save_state();
    restart_from_image(2);
    ASSERT_FALSE(HasFailure());
    restore_state();
    std::filesystem::copy_file(old, image, std::filesystem::copy_options::overwrite_existing);
    testing::TestPartResultArray failures;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        restart_from_image(2);  // as if the rewrite had returned leaving the old image
    }
    EXPECT_GE(failures.size(), 1) << "a stale image passed the check";
}

// The nvol task's cleaning after an invalid database: revision 0, then 0xFF over the whole area.
// A cut before the revision changed leaves the database as it was; any later cut gives a cold start
// for the revision (as a new unit's), never a load of a half-cleaned area.
TEST_F(DbStartPowerCut, EepromCleaningEndsInTheOldDatabaseOrAColdStart) {
    configured_unit();
    save_state();
    const auto operation = [] {
        nvol_database_startup_operations();
        nvol_task task(nullptr);
        g_clear_fram_db_rev.store(1);
        task.next_transaction();
    };
    power_cut::run(scenario("eeprom_cleaning", operation, 30, [](const Cut&) {
        const u8 reason = g_coldstart_msg.load();
        if (reason == COLDSTART_NONE) {
            EXPECT_EQ(language(), 4);
            EXPECT_EQ(output_value(), 35);
        } else {
            // revision 0 (or a torn one) is no revision of any layout: a new unit's cold start
            EXPECT_TRUE(reason == COLDSTART_VIRGIN || reason == COLDSTART_INVALID_REVISION) << int(reason);
            expect_defaults();
        }
    }));
}

}  // namespace
}  // namespace dbstart_test
