#pragma once
// The I/O module blocks on a test board: modules fitted per board.toml, the I/O system running in
// manual time, the instrument's expected modules set as its own adoption would leave them, and
// every point's records cleared. Non-volatile writes fill the mirror only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blockgen/io_module.h"
#include "instrument/instrument_records.h"
#include "io_module_internal.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_task.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "testsupport/block_class.h"

namespace iobtest {

inline constexpr u8 kClass1 = 0x8E;

// A 16-bit text as 8-bit text, for comparisons.
inline std::string narrow(const char16be* t) {
    std::string s;
    for (; *t != 0; ++t) s.push_back(static_cast<char>(static_cast<u16>(*t)));
    return s;
}
inline constexpr u8 kConfigStart = IO_MODE_CONFIG_CYCLE | IO_MODE_START;

class IoBlocksTest : public iotest::IoSystemTest {
protected:
    // A backplane of size slots with the [slot_N] sections given; the instrument expects expected[s]
    // in slot s (the rest 0).
    void start(const std::string& slots, std::initializer_list<u8> expected = {}, int size = 4) {
        startBoard(iotest::backplane(size) + slots, true);
        qioDataAreasReset();
        ASSERT_TRUE(iotest::startIoTask());
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 8));
        if (g_ParameterDBSem == nullptr) ASSERT_TRUE(create_ParameterDBSem());
        s_cold_start.store(1);
        for (u8 m = 0; m < IO_MODULE_SLOTS; ++m) {
            for (u8 p = 0; p < 16; ++p) {
                std::memset(ioPointRam(m, p), 0, sizeof(IoRam));
                std::memset(ioPointNv(m, p), 0, sizeof(IoNv));
            }
        }
        std::memset(instrument_nv()->mod_expected, 0, sizeof instrument_nv()->mod_expected);
        u8 slot = 0;
        for (const u8 kind : expected) instrument_nv()->mod_expected[slot++] = kind;
    }
    void TearDown() override {
        s_cold_start.store(0);
        IoSystemTest::TearDown();
    }

    // Runs the point's class execute as the engine does.
    static void run(u8 slot, u8 point, u8 mode = 0, int cycles = 1) {
        testsupport::BlockRun(static_cast<u8>(kClass1 + slot), point).run(cycles, mode);
    }
    // Every point of the slot once, as the engine's cycle does.
    static void runSlot(u8 slot, u8 mode = 0) {
        for (u8 p = 0; p < 16; ++p) run(slot, p, mode);
    }
    static IoRam* ram(u8 slot, u8 point) { return ioPointRam(slot, point); }
    static IoNv* nv(u8 slot, u8 point) { return ioPointNv(slot, point); }
    static std::string text(const char16be* t) { return narrow(t); }
};

}  // namespace iobtest
