// A plug-in module's memory goes where the module goes: a user-calibrated AI2 pulled from the
// running instrument (board.toml re-read on SIGUSR2) and put back measures with its calibration
// again, and another AI2 fitted in its place meanwhile measures with its own, also when the swap is
// quicker than the rack takes to see the slot empty.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "base/module_wire.h"
#include "hw/analogue_signals.h"
#include "hw/sim_modules.h"
#include "running_instrument.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kModule1Fitted = "0xE8000A00";
constexpr double kSignalMv = 5.0;
constexpr double kCalibratedReading = kSignalMv * 49.0 / 50.0;

std::string ai2(const std::string& serial) {
    return "[slot_0]\nident = 64\nversion = 203\nserial = \"" + serial + "\"\npoint_0 = \"mV 5\"\n";
}

// The user calibration of module serial's millivolt range on channel 0, stored in its EEPROM the
// way a calibration store writes it (state/modules is the rack's memory of its modules): both
// reference sums 50/49 of the factory's, so the module reads 2 % low.
void calibrateMillivolts(const std::filesystem::path& state, const std::string& serial) {
    hw::ModuleConfig module;
    module.fitted = true;
    module.ident = 64;
    module.version = 203;
    module.serial = serial;
    std::array<hw::ModuleConfig, 16> rack{};
    rack[0] = module;
    hw::SimBackplane backplane(16, rack);
    backplane.keepEepromsIn((state / "modules").string());
    constexpr std::uint8_t kRangeEntry = 16 + 8;  // channel 0, calibration range 1 (20 and 80 mV)
    for (std::uint8_t address = kRangeEntry; address < kRangeEntry + 8; address += 4) {
        const std::uint32_t factory = backplane.withModule(0, [&](hw::SimModule* m) {
            std::uint32_t w = 0;
            for (int i = 0; i < 4; ++i) w = w << 8 | m->eeprom(address + i);
            return w;
        });
        const double perReading = static_cast<double>(factory & 0x0FFFFFFF) / 200.0;
        const std::uint32_t user = hw::analogue::calibrationWord(perReading * 50.0 / 49.0);
        // A word at a time, each write enabled first, as the driver stores them.
        std::vector<std::uint8_t> write = {0x02, address};
        for (int shift = 24; shift >= 0; shift -= 8) write.push_back(static_cast<std::uint8_t>(user >> shift));
        for (const std::vector<std::uint8_t>& tx : {std::vector<std::uint8_t>{0x06}, write}) {
            std::vector<std::uint8_t> rx(tx.size());
            backplane.exchange(module_wire::device(0, module_wire::kChipEeprom), hw::Line{}, tx.data(), rx.data(),
                               static_cast<int>(tx.size()));
        }
    }
}

void refit(apptest::RunningInstrument& q, const std::string& board) {
    q.writeBoard(board);
    q.process().signal(SIGUSR2);
}

TEST(ModuleMemory, AnAi2PutBackMeasuresWithItsOwnCalibration) {
    apptest::RunningInstrument q(ai2("A1"));
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    const std::string factory = awaited({"float", port, "256"}, near(kSignalMv, 0.005));
    ASSERT_TRUE(near(kSignalMv, 0.005)(factory)) << factory;

    ASSERT_EQ(q.stop(SIGTERM), 0);
    calibrateMillivolts(q.state(), "A1");
    ASSERT_TRUE(q.restart()) << q.startOutput();
    const std::string calibrated = awaited({"float", port, "256"}, near(kCalibratedReading, 0.005));
    ASSERT_TRUE(near(kCalibratedReading, 0.005)(calibrated)) << calibrated;

    struct Step {
        const char* what;
        std::string board;
        double reading;      // 0: the slot is empty
        bool quick = false;  // the next module goes in before the rack sees the slot empty
    };
    const Step steps[] = {
        {"pulled", "", 0.0},
        {"another AI2 in its place", ai2("B2"), kSignalMv},
        {"that one pulled", "", 0.0},
        {"put back", ai2("A1"), kCalibratedReading},
        {"swapped for B2 in one edit", ai2("B2"), kSignalMv},
        {"B2 pulled", "", 0.0, true},
        {"A1 in its place as soon as the point shows H/W Error", ai2("A1"), kCalibratedReading},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        refit(q, s.board);
        if (s.reading == 0.0) {
            EXPECT_EQ(awaited({"regs", port, "2048", "1"}, is("4")), "4") << "H/W Error";
            // Else the next module goes in once the rack has seen the slot empty, as a slow hand's.
            if (!s.quick) EXPECT_EQ(awaited({"get", port, kPassword, kModule1Fitted}, is("0")), "0");
            continue;
        }
        const std::string pv = awaited({"float", port, "256"}, near(s.reading, 0.005));
        EXPECT_TRUE(near(s.reading, 0.005)(pv)) << pv;
        EXPECT_EQ(awaited({"regs", port, "2048", "1"}, is("0")), "0");
    }
}

}  // namespace
