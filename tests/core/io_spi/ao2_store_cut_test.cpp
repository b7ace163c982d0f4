// A user calibration's store is three 2-byte EEPROM writes (low trim, high trim, check word). The
// driver's order is seen on the simulated module; then the power-cut runner cuts the module's kept
// EEPROM at every write of that store and the trims a restarted driver would use are checked: the
// old ones or the new ones, or zero when the check word does not match, never a mixture.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/be.h"
#include "hw/sim_modules.h"
#include "io_spi/ao2_module.h"
#include "slot_fixture.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr std::size_t kTrims = 28;  // point 0, volts: low trim, high trim, check word

using Image = std::array<std::uint8_t, 256>;

AOC_CAL_DATA_T recordAt(const Image& image) {
    AOC_CAL_DATA_T r;
    std::memcpy(&r, &image[kTrims], sizeof r);
    return r;
}

// The trims a driver reading the image uses: the record's, or zero when its check fails.
std::pair<i16, i16> trimsInUse(const Image& image) {
    AOC_CAL_DATA_T r = recordAt(image);
    if (QioQ5100AO2Module::eeCheckCal(&r) != 0) return {0, 0};
    return {static_cast<i16>(r.a.get()), static_cast<i16>(r.b.get())};
}

using AoCalibrationCut = iotest::SlotTest;

// What the driver's store puts on the module, one write at a time.
TEST_F(AoCalibrationCut, TheStoreWritesLowTrimThenHighTrimThenTheCheckWord) {
    startSlot(80, 200, QIO_MODULE_AO2);
    cycles(12);
    withModule([](hw::SimModule& m) { m.driftOutput(0, false, 120, -80); });
    qioQ5100AOSetConfiguration(kSys, 0, 0, QIO_AO_VOLTAGE, 0, 10000);
    qioQ5100AOCalPointCalibrationStart(kSys, 0, 0, 1);
    cycles(2);
    qioQ5100AOCalSetCalibrationRange(kSys, 0, 0, 1, 0);
    for (int point = 0; point < 2; ++point) {
        // the reference is driven once the driver answers 4
        for (int i = 0; i < 20 && qioQ5100AOCalData(0, 0)->request.load() != 4; ++i) cycles(1);
        cycles(2);
        f32 measured = 0.0f;
        withModule([&](hw::SimModule& m) { measured = static_cast<f32>(m.analogueOutput(0).value); });
        qioQ5100AOCalSetCurrentOutputMeasurement(kSys, 0, 0, measured);
    }
    cycles(3);
    auto* driver = dynamic_cast<QioQ5100AO2Module*>(QioQ5100Module::getModule(0));
    ASSERT_EQ(driver->calibrationState(0), 5u);
    const AOC_CAL_DATA_T sealed = driver->calibrationInUse(0)[2];
    const Image before = eeprom();
    const std::uint32_t first = eepromWrites();
    qioQ5100AOCalPointCalibrationComplete(kSys, 0, 0);
    std::array<Image, 3> after{};
    for (std::uint32_t w = 1; w <= 3; ++w) {
        for (int i = 0; i < 10 && eepromWrites() < first + w; ++i) cycles(1);
        ASSERT_EQ(eepromWrites(), first + w);
        after[w - 1] = eeprom();
    }
    EXPECT_EQ(std::memcmp(&after[0][kTrims], sealed.a.bytes(), 2), 0);
    EXPECT_EQ(std::memcmp(&after[0][kTrims + 2], &before[kTrims + 2], 4), 0);
    EXPECT_EQ(std::memcmp(&after[1][kTrims + 2], sealed.b.bytes(), 2), 0);
    EXPECT_EQ(std::memcmp(&after[1][kTrims + 4], &before[kTrims + 4], 2), 0);
    EXPECT_EQ(std::memcmp(&after[2][kTrims + 4], sealed.check.bytes(), 2), 0);
    EXPECT_EQ(trimsInUse(after[0]), (std::pair<i16, i16>{0, 0})) << "a cut after the first write: zero trims";
    EXPECT_EQ(trimsInUse(after[1]), (std::pair<i16, i16>{0, 0}));
    EXPECT_EQ(trimsInUse(after[2]),
              (std::pair<i16, i16>{static_cast<i16>(sealed.a.get()), static_cast<i16>(sealed.b.get())}));
}

// The same three writes, as the driver's messages carry them, through the backplane onto a module
// whose EEPROM is kept in a folder; every cut leaves a kept image the driver reads as the old
// trims, zero trims or the new trims.
TEST(AoCalibrationPowerCut, ACutStoreGivesOldZeroOrNewTrimsNeverAMixture) {
    namespace power_cut = testsupport::power_cut;
    testsupport::TempDir dir(power_cut::scratch_parent());
    const std::string folder = (dir.path() / "modules").string();
    std::array<hw::ModuleConfig, 16> modules{};
    modules[0].fitted = true;
    modules[0].ident = 80;
    modules[0].version = 200;
    // An earlier calibration's trims, kept.
    const std::pair<i16, i16> oldTrims{35, -20}, newTrims{180, -140};
    auto sealedRecord = [](std::pair<i16, i16> t) {
        AOC_CAL_DATA_T r;
        r.a = static_cast<u16>(t.first);
        r.b = static_cast<u16>(t.second);
        QioQ5100AO2Module::eeCheckCal(&r);
        return r;
    };
    Image start{};
    {
        hw::SimBackplane backplane(2, modules);
        backplane.withModule(0, [&](hw::SimModule* m) {
            start = m->eepromImage();
            return 0;
        });
        const AOC_CAL_DATA_T old = sealedRecord(oldTrims);
        std::memcpy(&start[kTrims], &old, sizeof old);
    }
    auto keep = [&](const Image& image) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/slot_0.eeprom", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), image.size());
    };
    auto kept = [&] {
        hw::SimBackplane backplane(2, modules);
        backplane.keepEepromsIn(folder);
        Image image{};
        backplane.withModule(0, [&](hw::SimModule* m) {
            image = m->eepromImage();
            return 0;
        });
        return image;
    };

    const AOC_CAL_DATA_T fresh = sealedRecord(newTrims);
    power_cut::Scenario s;
    s.name = "ao2_trim_store";
    s.restore = [&] { keep(start); };
    s.operation = [&] {
        hw::SimBackplane backplane(2, modules);
        backplane.keepEepromsIn(folder);
        const be16* words[] = {&fresh.a, &fresh.b, &fresh.check};
        for (int w = 0; w < 3; ++w) {
            power_cut::step(w + 1);
            EEWriteEnableSpiScheduledMessage enable(0);
            enable.setWriteEnable(true);
            EEWriteSpiScheduledMessage write(0, static_cast<u8>(kTrims + 2 * w), 2, words[w]->bytes(), SCI_MODE);
            for (SpiScheduledMessage* m :
                 {static_cast<SpiScheduledMessage*>(&enable), static_cast<SpiScheduledMessage*>(&write)}) {
                const hw::Line line{m->getSpiSciMode() == SCI_MODE, 0};
                backplane.exchange(m->getDevice(), line, m->getTxPtr(), m->getRxPtr(), m->getTxLength());
            }
        }
    };
    s.check = [&](const power_cut::Cut& cut) {
        const std::pair<i16, i16> t = trimsInUse(kept());
        const std::pair<i16, i16> zero{0, 0};
        if (cut.step <= 1) {
            EXPECT_TRUE(t == oldTrims || t == zero) << cut.id();
        } else if (cut.step == 2) {
            EXPECT_EQ(t, zero) << cut.id();
        } else {
            EXPECT_TRUE(t == zero || t == newTrims) << cut.id();
        }
    };
    power_cut::run(s);
    keep(start);
    s.operation();
    EXPECT_EQ(trimsInUse(kept()), newTrims) << "uncut, the new trims";
}

}  // namespace
