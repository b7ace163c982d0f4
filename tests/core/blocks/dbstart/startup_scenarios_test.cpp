// Start-up scenarios on a persistent state directory: what each damaged or flagged durable state
// leads to at the next start, and that the database is whole afterwards.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart_fixture.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "model/registry.h"
#include "nvmem/config_image.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "nvol/write_record.h"
#include "testsupport/text16.h"

namespace dbstart_test {
namespace {

// An EEPROM byte that no parameter uses (inside the Wiring table's last, empty wire).
constexpr u32 kSpareEepromByte = 7999;

unsigned g_eeprom_reads = 0;

// EEPROM reads that disagree from one load to the next during the first three loads.
const u8* unstable_eeprom_read(u32 offset, u32 length) {
    static u8 buffer[1024];
    const u8* bytes = nvol::default_devices().eeprom_n_byte_read(offset, length);
    if (bytes == nullptr) return nullptr;
    std::memcpy(buffer, bytes, length);
    const unsigned load = g_eeprom_reads++ / 7326;
    if (offset == 0 && load < 3) buffer[0] = static_cast<u8>(buffer[0] + load + 1);
    return buffer;
}

NvolDevices unstable_devices() {
    NvolDevices d = nvol::default_devices();
    d.eeprom_n_byte_read = unstable_eeprom_read;
    return d;
}

struct Scenario {
    const char* name;
    bool configure = true;                   // start from a configured unit (else a new one)
    void (*damage)(DbStartTest&) = nullptr;  // what the durable state suffers before the start
    bool unstable_reads = false;
    u8 reason = COLDSTART_NONE;
    const char* reason_file = nullptr;
    const char* console = nullptr;  // a line the start prints
    const char* absent = nullptr;   // a line it must not print
    bool keeps_configuration = true;
    bool keeps_output = true;  // the runtime value survives as well
    u8 invalid_pa = 0;
    const char* popup = nullptr;  // the notice shown after the start
};

using testsupport::narrow;

class StartupScenario : public DbStartTest, public ::testing::WithParamInterface<Scenario> {
public:
    static void set_startup_flag(DbStartTest&) { *fram(FRAM_PRIMARY, NVOL_FRAM_STARTUP_FLAG) = 0xA5; }
    static void clear_revision(DbStartTest&) {
        *fram(FRAM_PRIMARY, NVOL_FRAM_DB_REVISION) = 0;
        *fram(FRAM_PRIMARY, NVOL_FRAM_DB_REVISION + 1) = 0;
    }
    // The last journalled write (Language 4) reached the record but not the EEPROM area.
    static void cut_journalled_write(DbStartTest&) {
        const u32 offset = static_cast<u32>(&instrument_nv()->language - g_nv_mirror);
        *eeprom(offset) = 0;
    }
    // A record store cut short in the primary copy: its offset torn, the secondary intact.
    static void cut_record_store(DbStartTest&) {
        fram(FRAM_PRIMARY, 0)[offsetof(NvolWriteRecord, offset) + 1] ^= 0x5A;
        fram(FRAM_PRIMARY, 0)[offsetof(NvolWriteRecord, db_checksum)] ^= 0x11;
    }
    static void damage_eeprom(DbStartTest&) { *eeprom(kSpareEepromByte) ^= 0xFF; }
    static void damage_eeprom_and_image(DbStartTest& t) {
        damage_eeprom(t);
        std::filesystem::remove(t.system_file(kConfigImagePath));
    }
    static void spoil_output_slot(DbStartTest&) {
        const u32 offset = static_cast<u32>(output_slot().fram_offset);
        fram(FRAM_PRIMARY, offset)[output_slot().size] ^= 0xFF;
        fram(FRAM_SECONDARY, offset)[output_slot().size] ^= 0xFF;
    }
    // Asked in operation, by the user, on a started unit.
    static void spoil_output_primary(DbStartTest&) {
        fram(FRAM_PRIMARY, static_cast<u32>(output_slot().fram_offset))[0] ^= 0x40;
    }
    static void ask_default_config(DbStartTest& t) {
        t.start_up();
        instrument_set_clear_memory();
    }
};

TEST_P(StartupScenario, NextStart) {
    const Scenario& s = GetParam();
    if (s.configure) configured_unit();
    if (s.damage != nullptr) {
        s.damage(*this);
        power_cycle();
    }
    if (s.unstable_reads) {
        g_eeprom_reads = 0;
        power_cycle(unstable_devices());
    }
    const std::string out = start_up();

    EXPECT_EQ(g_coldstart_msg.load(), s.reason) << out;
    if (s.console != nullptr) {
        EXPECT_NE(out.find(s.console), std::string::npos) << out;
    }
    if (s.absent != nullptr) {
        EXPECT_EQ(out.find(s.absent), std::string::npos) << out;
    }
    for (const char* file : {kColdStartNvFile, kColdStartDbFile}) {
        const bool expected = s.reason_file != nullptr && std::string(file) == s.reason_file;
        EXPECT_EQ(std::filesystem::exists(system_file(file)), expected) << file;
    }
    if (s.reason_file != nullptr) {
        std::ifstream in(system_file(s.reason_file), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cstart");
    }
    EXPECT_EQ(language(), s.keeps_configuration ? 4 : 0);
    EXPECT_EQ(output_value(), s.keeps_configuration && s.keeps_output ? 35 : 1);
    EXPECT_EQ(nvol_invalid_pa.load(), s.invalid_pa);
    EXPECT_TRUE(database_consistent());
    if (s.popup == nullptr) {
        EXPECT_EQ(nvol_is_coldstart_popup_required(), nullptr);
    } else {
        EXPECT_EQ(narrow(nvol_is_coldstart_popup_required()), s.popup);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupScenario,
    ::testing::Values(
        Scenario{.name = "virgin",
                 .configure = false,
                 .reason = COLDSTART_VIRGIN,
                 .console = "Performing coldstart (Virgin instrument)\n",
                 .keeps_configuration = false},
        Scenario{.name = "revision_cleared",
                 .damage = StartupScenario::clear_revision,
                 .reason = COLDSTART_VIRGIN,
                 .console = "Performing coldstart (Virgin instrument)\n",
                 .keeps_configuration = false},
        Scenario{.name = "startup_flag",
                 .damage = StartupScenario::set_startup_flag,
                 .reason = COLDSTART_INVALID_REVISION,
                 .reason_file = kColdStartDbFile,
                 .console = "Performing coldstart (Invalid database revision)\n",
                 .keeps_configuration = false,
                 .popup = "Invalid database revision. Instrument has reverted to default configuration."},
        Scenario{.name = "torn_journal_write",
                 .damage = StartupScenario::cut_journalled_write,
                 .console = "Checksum now ok after performing last write again\n",
                 .absent = "Performing coldstart"},
        Scenario{.name = "torn_record_store",
                 .damage = StartupScenario::cut_record_store,
                 .console = "Write record taken from the secondary copy\n",
                 .absent = "Performing coldstart"},
        Scenario{.name = "damaged_eeprom",
                 .damage = StartupScenario::damage_eeprom,
                 .console = "Read config from file\n",
                 .absent = "Performing coldstart"},
        Scenario{.name = "unstable_reads",
                 .unstable_reads = true,
                 .console = "Consecutive loadings differ\n",
                 .absent = "Performing coldstart"},
        Scenario{.name = "slot_bad_in_both_copies",
                 .damage = StartupScenario::spoil_output_slot,
                 .console = "Checksum error reading secondary FRAM offset",
                 .absent = "Read config from file",
                 .keeps_output = false,
                 .invalid_pa = 1},
        Scenario{.name = "slot_bad_in_primary",
                 .damage = StartupScenario::spoil_output_primary,
                 .console = "Checksum error reading primary FRAM offset",
                 .absent = "Checksum error reading secondary"},
        Scenario{.name = "user_default_config",
                 .damage = StartupScenario::ask_default_config,
                 .reason = COLDSTART_USER_REQUESTED,
                 .console = "Performing coldstart (User requested)\n",
                 .keeps_configuration = false},
        Scenario{
            .name = "invalid_database_without_image",
            .damage = StartupScenario::damage_eeprom_and_image,
            .reason = COLDSTART_INVALID_DATABASE,
            .reason_file = kColdStartNvFile,
            .console = "\nInvalid runtime database\n",
            .keeps_configuration = false,
            .popup = "Instrument non-volatile memory has failed. Instrument has reverted to default configuration."}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

using JournalledWrite = DbStartTest;

u8* setpoint_colour() { return reinterpret_cast<u8*>(&instrument_nv()->setpoint_colour); }
u32 setpoint_offset() { return static_cast<u32>(setpoint_colour() - g_nv_mirror); }

// 0x7F00FF01 written over 0 and cut after two bytes leaves 0x7F000000: the missing 0xFF + 0x01 is
// 0x100, so the area's 8-bit sum still matches the record. The bytes are compared as well.
TEST_F(JournalledWrite, TornWriteThatKeepsTheSumIsPerformedAgain) {
    configured_unit();
    start_up();
    in_task([] {
        nvol_write_uint32_m(0, setpoint_colour(), 0);
        nvol_write_uint32_m(0x7F00FF01u, setpoint_colour(), 0);
    });
    eeprom(setpoint_offset())[2] = 0;
    eeprom(setpoint_offset())[3] = 0;
    power_cycle();
    const std::string out = start_up();
    EXPECT_NE(out.find("Checksum valid"), std::string::npos) << out;
    EXPECT_NE(out.find("Last write incomplete - performing it again\n"), std::string::npos) << out;
    EXPECT_EQ(load_be<u32>(setpoint_colour()), 0x7F00FF01u);
    EXPECT_EQ(load_be<u32>(eeprom(setpoint_offset())), 0x7F00FF01u);
    EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
    EXPECT_TRUE(database_consistent());
}

// Record copies as stored before they carried a seal (bytes 18..19 zero) load as before.
TEST_F(JournalledWrite, RecordWithoutSealLoads) {
    configured_unit();
    for (u8 copy : {FRAM_PRIMARY, FRAM_SECONDARY}) {
        fram(copy, NVOL_WRITE_RECORD_SEAL_OFFSET)[0] = 0;
        fram(copy, NVOL_WRITE_RECORD_SEAL_OFFSET)[1] = 0;
    }
    power_cycle();
    const std::string out = start_up();
    EXPECT_NE(out.find("Checksum valid"), std::string::npos) << out;
    EXPECT_EQ(out.find("Write record"), std::string::npos) << out;
    EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
    EXPECT_EQ(language(), 4);
    EXPECT_EQ(output_value(), 35);
}

// A record store cut while the secondary was written: the primary is whole (sealed), the area
// still without its write. The start completes the write rather than keep a half record.
TEST_F(JournalledWrite, SealedPrimaryWithTornSecondaryIsCompleted) {
    configured_unit();
    start_up();
    std::vector<u8> before(fram(FRAM_SECONDARY, 0), fram(FRAM_SECONDARY, 0) + NVOL_SEALED_RECORD_BYTES);
    in_task([] { write_language(6); });
    const u32 offset = static_cast<u32>(&instrument_nv()->language - g_nv_mirror);
    *eeprom(offset) = 4;
    std::memcpy(fram(FRAM_SECONDARY, 10), before.data() + 10, NVOL_SEALED_RECORD_BYTES - 10);
    power_cycle();
    const std::string out = start_up();
    EXPECT_NE(out.find("Write record completed from the primary copy\n"), std::string::npos) << out;
    EXPECT_EQ(language(), 6);
    EXPECT_TRUE(database_consistent());
}

using ConfigurationImage = DbStartTest;

TEST_F(ConfigurationImage, RewrittenAfterAValidLoadOnlyWhenItDiffersOrIsMissing) {
    configured_unit();
    std::string out = start_up();
    EXPECT_NE(out.find("Compare done\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Write config to file\n"), std::string::npos) << out;

    std::filesystem::remove(system_file(kConfigImagePath));
    power_cycle();
    out = start_up();
    EXPECT_NE(out.find("Write config to file\n"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(system_file(kConfigImagePath)));
    EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
}

}  // namespace
}  // namespace dbstart_test
