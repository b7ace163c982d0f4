/*
 * Runs the database start-up repeatedly on one state directory, as a unit that is switched off and
 * on. Each power-on builds a new board on that directory, blanks the RAM areas and reinstalls
 * devices, hooks and services, but leaves the start-up itself to the caller. Whatever a test reads
 * after a start therefore came from durable storage or a cold start. The other helpers run code in
 * a kernel task, reach the stored bytes directly, and save or restore the whole directory for
 * power-cut scenarios.
 */
#include "dbstart_fixture.h"

#include <cstring>

#include "board/memory_map.h"
#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "engine/engine_services.h"
#include "instrument/instrument.h"
#include "instrument/instrument_nvol_hooks.h"
#include "instrument/instrument_records.h"
#include "model/registry.h"
#include "nvmem/fram.h"
#include "nvmem/nv_map.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "nvol/nvol_hooks.h"
#include "param/passwords.h"
#include "param/rules.h"
#include "param/seams.h"
#include "systime/system_ticks.h"

namespace dbstart_test {
namespace {

constexpr u8 kEncryptionNonceEntry = 32;
constexpr u8 kEngineSource = 0;

}  // namespace

u8 language() { return instrument_nv()->language; }
void write_language(u8 value) { nvol_write_uint8_m(value, &instrument_nv()->language, kEngineSource); }

const RuntimeSlot& output_slot() { return runtime_nvol()[kEncryptionNonceEntry].slots[0]; }
// Reads the RAM storage, not the FRAM copies, so it shows what the last start loaded or the last
// write left.
i32 output_value() { return load_be<i32>(output_slot().storage); }
void write_output(i32 value) { nvol_write_int32_m(value, output_slot().storage, kEngineSource); }

void DbStartTest::power_on(const NvolDevices& devices) {
    board_ = std::make_unique<testboard::TestBoard>(dir_.str());
    ASSERT_TRUE(board_->ok()) << board_->error();
    fram_initialise();
    g_ParameterDBSem = nullptr;
    ASSERT_TRUE(create_ParameterDBSem());
    // Blanked so that a value from before the power cycle can't pass for one that the start-up
    // loaded.
    std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
    std::memset(g_block_ram, 0, BLOCK_RAM_BYTES);
    nvol::set_devices(devices);
    nvol::reset_state();
    ASSERT_TRUE(nvol_allocate_memory());
    nvol_populate_runtime_nvol_table();
    dbstart::reset();
    clear_password_copies();
    qv_instrument_install();
    instrument_clear_factpass();
    // Static, because the pointer handed over is still in use after this function returns.
    static const ParamHooks kParamHooks = instrument_nvol_param_hooks();
    param_ports::set_hooks(&kParamHooks);
    // What start-up installs in the storage layer: the instrument's revisions and process byte.
    NvolHooks hooks;
    instrument_fill_nvol_hooks(hooks);
    nvol::set_hooks(hooks);
    static constexpr EngineServices kServices{.cold_start_active = [](void*) { return dbstart::cold_start_active(); }};
    engine_set_services(&kServices);
    g_system_time_init.store(0);
}

void DbStartTest::TearDown() {
    nvol::set_devices(nvol::default_devices());
    nvol::set_hooks(NvolHooks{});
    engine_set_services(nullptr);
    param_ports::set_hooks(nullptr);
    clear_password_copies();
    nvol::reset_state();
    dbstart::reset();
    board_.reset();
    g_ParameterDBSem = nullptr;
}

std::string DbStartTest::in_task(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    const bool returned = board_->runInTask(fn);
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(returned) << "the task did not finish";
    return out;
}

std::string DbStartTest::start_up() {
    return in_task([] { nvol_database_startup_operations(); });
}

// Leaves the board powered on but not started, so the caller runs start_up() itself, after
// damaging the stored state if it wants to. The second start lets the image take up the new
// values.
void DbStartTest::configured_unit() {
    start_up();
    write_language(4);
    write_output(35);
    power_cycle();
    start_up();
    ASSERT_EQ(language(), 4);
    ASSERT_EQ(output_value(), 35);
    power_cycle();
}

u8* DbStartTest::fram(u8 copy, u32 offset) {
    return nvRamGetStartAddress() + (copy == FRAM_PRIMARY ? kFramPrimaryOffset : kFramSecondaryOffset) + offset;
}

u8* DbStartTest::eeprom(u32 offset) { return nvRamGetStartAddress() + kEepromOffset + offset; }

::testing::AssertionResult DbStartTest::database_consistent() {
    if (*fram(FRAM_PRIMARY, NVOL_FRAM_STARTUP_FLAG) != 0) return ::testing::AssertionFailure() << "rebuild flag set";
    if (load_be<u16>(fram(FRAM_PRIMARY, NVOL_FRAM_DB_REVISION)) != NVOL_DB_REVISION) {
        return ::testing::AssertionFailure() << "stored revision is not current";
    }
    if (std::memcmp(fram(FRAM_PRIMARY, 0), fram(FRAM_SECONDARY, 0), NVOL_SEALED_RECORD_BYTES) != 0) {
        return ::testing::AssertionFailure() << "write record copies differ";
    }
    // The sum starts at 0xA5 and wraps at 8 bits: an area of zeros gives 0xA5, and a single byte
    // of 0x60 in it gives 0x05.
    u8 sum = 0xA5;
    for (u32 k = 0; k < NV_MIRROR_BYTES; ++k) sum = static_cast<u8>(sum + *eeprom(k));
    const u8 stored = fram(FRAM_PRIMARY, 0)[offsetof(NvolWriteRecord, db_checksum)];
    if (sum != stored) return ::testing::AssertionFailure() << "EEPROM sum " << int(sum) << ", record " << int(stored);
    const RuntimeEntry* table = runtime_nvol();
    for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
        for (u8 i = 0; i < table[e].instances; ++i) {
            const RuntimeSlot& s = table[e].slots[i];
            if (s.storage == nullptr) continue;
            const u8* p = fram(FRAM_PRIMARY, static_cast<u32>(s.fram_offset));
            const u8* q = fram(FRAM_SECONDARY, static_cast<u32>(s.fram_offset));
            // The checksum byte follows the data, so a 4-byte value has it at index 4 and the
            // copies are compared over 5 bytes.
            if (nvol::slot_checksum(p, s.size) != p[s.size] || std::memcmp(p, q, s.size + 1u) != 0) {
                return ::testing::AssertionFailure() << "slot " << int(e) << "/" << int(i) << " not whole";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The board goes first, so the directory is copied while nothing runs on it. The power-on
// afterwards has blank RAM and default devices, and no start-up has run.
void DbStartTest::save_state() {
    board_.reset();
    saved_ = std::make_unique<testsupport::power_cut::SavedState>();
    saved_->save(dir_.str());
    power_on();
}

// Needs an earlier save_state(), since saved_ is null until then.
void DbStartTest::restore_state() {
    board_.reset();
    saved_->restore(dir_.str());
    power_on();
}

testsupport::power_cut::Scenario DbStartTest::saved_state_scenario(const char* name, std::function<void()> operation,
                                                                   unsigned ci_cuts) {
    testsupport::power_cut::Scenario s;
    s.name = name;
    s.restore = [this] { restore_state(); };
    s.operation = std::move(operation);
    // The text that in_task returns is dropped here; only its check that the task finished counts.
    s.run = [this](const std::function<void()>& op) { in_task(op); };
    s.ci_cuts = ci_cuts;
    return s;
}

std::filesystem::path DbStartTest::system_file(const char* path) const {
    // Joining an absolute path would discard the state directory, so the root is stripped first:
    // "/a/b" becomes a/b below it.
    return dir_.path() / std::filesystem::path(path).relative_path();
}

}  // namespace dbstart_test
