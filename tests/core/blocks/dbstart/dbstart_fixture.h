#pragma once
// The database start-up on the simulated board's own non-volatile window and state directory: each
// power-on starts a new board on the same directory with the RAM state of a new process, and the
// start-up runs in a kernel task as the main task would.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/be.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace dbstart_test {

// A plain configuration value (journalled EEPROM writes) and a runtime value (FRAM slot) that the
// scenarios follow: the instrument's Language and its Encryption Nonce (1 after a cold start).
u8 language();
void write_language(u8 value);
const RuntimeSlot& output_slot();
i32 output_value();
void write_output(i32 value);

class DbStartTest : public ::testing::Test {
protected:
    void SetUp() override { power_on(); }
    void TearDown() override;

    // A new board on the same state directory, RAM as at power-on, the storage layer's devices as
    // given (the window's own by default).
    void power_on(const NvolDevices& devices = nvol::default_devices());
    void power_cycle(const NvolDevices& devices = nvol::default_devices()) {
        board_.reset();
        power_on(devices);
    }

public:
    // Runs fn in a kernel task (as the main task) and answers what it printed.
    std::string in_task(const std::function<void()>& fn);
    std::string start_up();
    // A unit that was cold-started, then configured (Language 4, Nonce 35) and started again, so
    // that the configuration image holds the configuration.
    void configured_unit();

protected:
    // Bytes of the non-volatile window: FRAM copies, EEPROM area.
    static u8* fram(u8 copy, u32 offset);
    static u8* eeprom(u32 offset);
    // The durable database is whole: no rebuild flagged, current revision, both record copies equal
    // and matching the EEPROM area, every runtime slot valid and equal in both copies.
    static ::testing::AssertionResult database_consistent();

    std::filesystem::path state_dir() const { return dir_.path(); }

    // The durable state as it is now (the board powered off for the copy), and its return: the
    // board is powered off, the state directory replaced by the saved one, and powered on again.
    void save_state();
    void restore_state();
    // A power-cut scenario from the saved state whose operation runs as the main task would run it;
    // the check is the caller's.
    testsupport::power_cut::Scenario saved_state_scenario(const char* name, std::function<void()> operation,
                                                          unsigned ci_cuts);

public:
    std::filesystem::path system_file(const char* path) const;

private:
    testsupport::TempDir dir_{testsupport::power_cut::scratch_parent()};
    std::unique_ptr<testboard::TestBoard> board_;
    std::unique_ptr<testsupport::power_cut::SavedState> saved_;
};

}  // namespace dbstart_test
