// The storage layer on the simulated board's own non-volatile window: values written survive a
// power cycle on the same state directory, and a cell that does not take its byte is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "hw/sim_board.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvmem/eeprom.h"
#include "nvmem/fram.h"
#include "nvmem/nv_map.h"
#include "nvmem/nv_window_faults.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/nvol_task.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

constexpr CISP kEncryptionNonce = make_cisp(0xE8, 0, 3, 19);

u8 g_mode = 0;

u8 eeprom_database_sum() {
    u32 sum = 0xA5;
    for (u32 k = 0; k < NV_MIRROR_BYTES; k += kEepromReadBufferSize) {
        const u32 n = NV_MIRROR_BYTES - k < kEepromReadBufferSize ? NV_MIRROR_BYTES - k : kEepromReadBufferSize;
        const u8* bytes = eeprom_n_byte_read(k, n);
        for (u32 i = 0; i < n; ++i) sum += bytes[i];
    }
    return static_cast<u8>(sum);
}

class NvolOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        power_on();
        // A new unit: the record's database checksum describes the blank EEPROM area.
        nvol_write_record().db_checksum = eeprom_database_sum();
        ASSERT_EQ(store_write_record(), 0);
    }
    void TearDown() override {
        nv_window_set_write_filter(nullptr);
        param_ports::set_hooks(nullptr);
        nvol::reset_state();
        board_.reset();
        g_ParameterDBSem = nullptr;
    }

    void power_cycle() {
        board_.reset();
        power_on();
    }

    // The parts of start-up this layer needs: the mirror and the write record from the window,
    // the slots from the primary FRAM copy, then the page checksums.
    void power_on() {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        fram_initialise();
        g_ParameterDBSem = nullptr;
        ASSERT_TRUE(create_ParameterDBSem());
        g_mode = 2;
        static const ParamHooks kParamHooks = [] {
            ParamHooks h;
            h.instrument_mode = [](void*) { return g_mode; };
            nvol::fill_param_hooks(h);
            return h;
        }();
        param_ports::set_hooks(&kParamHooks);
        nvol::set_devices(nvol::default_devices());
        nvol::reset_state();
        for (u32 k = 0; k < NV_MIRROR_BYTES; k += kEepromReadBufferSize) {
            const u32 n = NV_MIRROR_BYTES - k < kEepromReadBufferSize ? NV_MIRROR_BYTES - k : kEepromReadBufferSize;
            std::memcpy(g_nv_mirror + k, eeprom_n_byte_read(k, n), n);
        }
        std::memcpy(&nvol_write_record(), fram_n_byte_read(FRAM_PRIMARY, 0, sizeof(NvolWriteRecord)),
                    sizeof(NvolWriteRecord));
        ASSERT_TRUE(nvol_allocate_memory());
        nvol_populate_runtime_nvol_table();
        const RuntimeEntry* table = runtime_nvol();
        for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
            for (u8 i = 0; i < table[e].instances; ++i) {
                const RuntimeSlot& s = table[e].slots[i];
                const u8* stored = fram_n_byte_read(FRAM_PRIMARY, static_cast<u32>(s.fram_offset), s.size + 1u);
                if (s.storage != nullptr && nvol::slot_checksum(stored, s.size) == stored[s.size]) {
                    std::memcpy(s.storage, stored, s.size);
                }
            }
        }
        nvol_generate_checksums();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

std::optional<CISP> first_alterable_nv_byte() {
    for (u32 c = 0; c < 256; ++c) {
        const u8 id = static_cast<u8>(c);
        for (u8 s = 0; GetMaxInstances(id) != 0 && s < GetMaxSubclasses(id); ++s) {
            for (u8 p = 0; p < GetMaxParameters(make_cisp(id, 0, s, 0)); ++p) {
                const CISP cisp = make_cisp(id, 0, s, p);
                if (isNVol(cisp) && PA_Get_Type(cisp) == PT_U8 &&
                    isAlterable(cisp, ACCESS_ENGINEER, WS_ENGINE, CONN_INTERNAL)) {
                    return cisp;
                }
            }
        }
    }
    return std::nullopt;
}

// A value of a byte parameter other than the one it holds: its high limit, or one below.
u8 other_value(CISP param) {
    const u8 before = *PA_Get_Value_Pointer(param);
    ParamValue high;
    get_parameter_ul(param, &high);
    return before == high.byte ? static_cast<u8>(before - 1) : high.byte;
}

TEST_F(NvolOnBoard, WrittenValuesSurviveAPowerCycleOnTheSameStateDirectory) {
    const std::optional<CISP> byte_param = first_alterable_nv_byte();
    ASSERT_TRUE(byte_param.has_value());
    const u8 value = other_value(*byte_param);
    ASSERT_EQ(pa_write_long(value, PT_U8, *byte_param, WS_ENGINE, 1, CONN_INTERNAL), WRITE_OK);
    u8* nonce = PA_Get_Value_Pointer(kEncryptionNonce);
    ASSERT_NE(nonce, nullptr);
    ASSERT_EQ(nvol_write_int32_m(0x0BADCAFE, nonce, 0), 0);
    EXPECT_FALSE(nvol_is_PAdatabase_invalid());

    power_cycle();

    EXPECT_EQ(*PA_Get_Value_Pointer(*byte_param), value);
    EXPECT_EQ(load_be<i32>(PA_Get_Value_Pointer(kEncryptionNonce)), 0x0BADCAFE);
    EXPECT_EQ(nvol_write_record().db_checksum, eeprom_database_sum());
    EXPECT_EQ(nvol_write_record().config_revision, 1u);  // the first change of this configuration stay
}

// A writer that waited for its commit has its values on the host's disk: a host power loss that
// keeps nothing written since the last sync keeps them (a runtime slot and a journalled EEPROM
// write), and drops the value written after them that nobody waited for.
TEST_F(NvolOnBoard, WhatACommitAcknowledgedSurvivesAHostPowerLoss) {
    const std::optional<CISP> byte_param = first_alterable_nv_byte();
    ASSERT_TRUE(byte_param.has_value());
    const u8 value = other_value(*byte_param);
    {
        nvol_task task(nullptr);
        ASSERT_EQ(pa_write_long(value, PT_U8, *byte_param, WS_ENGINE, 1, CONN_INTERNAL), WRITE_OK);
        ASSERT_EQ(nvol_write_int32_m(0x0BADCAFE, PA_Get_Value_Pointer(kEncryptionNonce), 0), 0);
        const u32 ticket = nvol::commit_ticket();
        EXPECT_FALSE(nvol::wait_for_commit(ticket, 0));  // asked for; no task iterates here
        task.next_transaction();
        EXPECT_TRUE(nvol::wait_for_commit(ticket, 0));
        ASSERT_EQ(nvol_write_int32_m(0x12345678, PA_Get_Value_Pointer(kEncryptionNonce), 0), 0);
        hw::loseUnsyncedMemoryWrites([](std::uint32_t) { return false; });
    }
    power_cycle();
    EXPECT_EQ(*PA_Get_Value_Pointer(*byte_param), value);
    EXPECT_EQ(load_be<i32>(PA_Get_Value_Pointer(kEncryptionNonce)), 0x0BADCAFE);
    EXPECT_EQ(nvol_write_record().db_checksum, eeprom_database_sum());
}

TEST_F(NvolOnBoard, AnEepromCellThatDoesNotTakeItsByteIsReportedAtOnce) {
    nv_window_set_write_filter([](u32 offset, u8 value) {
        return offset >= kEepromOffset && offset < kEepromOffset + kEepromSize ? static_cast<u8>(value ^ 0x10) : value;
    });
    EXPECT_EQ(nvol_write_uint16_m(0x1234, g_nv_mirror + 1000, 2), 1);
    EXPECT_TRUE(nvol_is_PAdatabase_invalid());
}

}  // namespace
