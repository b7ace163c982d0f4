// The EEPROM the backplane keeps belongs to the module that wrote it: that module comes back with
// it after a restart or after it was pulled, and any other module comes with its factory's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/module_wire.h"
#include "hw/sim_modules.h"
#include "testsupport/temp_dir.h"

namespace {

using Image = std::array<std::uint8_t, 256>;
using Modules = std::array<hw::ModuleConfig, 16>;
using module_wire::device;
using module_wire::kChipEeprom;

constexpr std::uint8_t kAi2 = 64, kAo2 = 80;
constexpr std::uint8_t kUserByte = 0x5A;
constexpr std::uint8_t kUserAddress = 16;  // the first byte of channel 0's first active entry

hw::ModuleConfig module(std::uint8_t ident, bool erased = false) {
    hw::ModuleConfig c;
    c.fitted = true;
    c.ident = ident;
    c.version = 203;
    c.calibrationErased = erased;
    return c;
}

Modules inSlot0(const hw::ModuleConfig& m) {
    Modules modules{};
    modules[0] = m;
    return modules;
}

Image factory(const hw::ModuleConfig& m) { return hw::SimModule(m).eepromImage(); }

Image imageOf(hw::SimBackplane& bp) {
    return bp.withModule(0, [](hw::SimModule* m) { return m != nullptr ? m->eepromImage() : Image{}; });
}

// A byte written through the wire, as a calibration store does.
void writeUserByte(hw::SimBackplane& bp) {
    const std::vector<std::vector<std::uint8_t>> messages = {{0x06}, {0x02, kUserAddress, kUserByte}};
    for (const auto& tx : messages) {
        std::vector<std::uint8_t> rx(tx.size());
        bp.exchange(device(0, kChipEeprom), hw::Line{}, tx.data(), rx.data(), static_cast<int>(tx.size()));
    }
}

class KeptEeprom : public ::testing::Test {
protected:
    std::string folder() const { return (dir_.path() / "modules").string(); }
    std::filesystem::path kept() const { return dir_.path() / "modules" / "slot_0.eeprom"; }
    // The instrument started on the state directory with these modules.
    std::unique_ptr<hw::SimBackplane> started(const Modules& modules) const {
        auto bp = std::make_unique<hw::SimBackplane>(4, modules);
        bp->keepEepromsIn(folder());
        return bp;
    }
    // A run of the instrument with m in slot 0 that wrote the user byte into its EEPROM.
    Image calibratedRun(const hw::ModuleConfig& m) const {
        auto bp = started(inSlot0(m));
        writeUserByte(*bp);
        return imageOf(*bp);
    }

private:
    testsupport::TempDir dir_;
};

TEST_F(KeptEeprom, AModuleRestartsWithItsOwnMemory) {
    for (const bool erased : {false, true}) {
        SCOPED_TRACE(erased ? "factory calibration erased" : "factory calibration");
        const hw::ModuleConfig ai2 = module(kAi2, erased);
        const Image written = calibratedRun(ai2);
        ASSERT_EQ(written[kUserAddress], kUserByte);
        EXPECT_EQ(imageOf(*started(inSlot0(ai2))), written);
        // A module that stays through a refit keeps its memory too.
        auto bp = started(inSlot0(ai2));
        bp->refit(inSlot0(ai2));
        EXPECT_EQ(imageOf(*bp), written);
    }
}

// A file of the 256 bytes alone, as kept before the owner's byte was added, still loads into the
// module with its ident and version and the factory's calibration.
TEST_F(KeptEeprom, AnImageWithoutTheOwnersByteLoadsIntoItsModule) {
    const hw::ModuleConfig ai2 = module(kAi2);
    Image image = factory(ai2);
    image[kUserAddress] = kUserByte;
    std::filesystem::create_directories(kept().parent_path());
    std::ofstream(kept(), std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    EXPECT_EQ(imageOf(*started(inSlot0(ai2))), image);
    EXPECT_EQ(imageOf(*started(inSlot0(module(kAi2, true)))), factory(module(kAi2, true)));
}

// A kept file of any other length (cut short, or grown) holds no memory of the module.
TEST_F(KeptEeprom, AFileOfAnotherLengthIsNoMemory) {
    const hw::ModuleConfig ai2 = module(kAi2);
    Image image = factory(ai2);
    image[kUserAddress] = kUserByte;
    for (const std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{255}, std::size_t{258}}) {
        SCOPED_TRACE(length);
        std::string bytes(reinterpret_cast<const char*>(image.data()), std::min(length, image.size()));
        bytes.resize(length, '\0');
        std::filesystem::create_directories(kept().parent_path());
        std::ofstream(kept(), std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(imageOf(*started(inSlot0(ai2))), factory(ai2));
    }
}

// What an AI2 kept, seen by whatever sits in the slot at the next start.
TEST_F(KeptEeprom, AnotherModuleAtTheNextStartHasItsFactoryMemory) {
    hw::ModuleConfig otherVersion = module(kAi2);
    otherVersion.version = 204;
    const hw::ModuleConfig others[] = {module(kAi2, true), module(kAo2), otherVersion};
    for (const hw::ModuleConfig& other : others) {
        SCOPED_TRACE(std::to_string(other.ident) + " version " + std::to_string(other.version) +
                     (other.calibrationErased ? " erased" : ""));
        calibratedRun(module(kAi2));
        EXPECT_EQ(imageOf(*started(inSlot0(other))), factory(other));
        std::filesystem::remove(kept());
    }
}

hw::ModuleConfig withSerial(hw::ModuleConfig m, const char* serial) {
    m.serial = serial;
    return m;
}

// A module pulled while the instrument runs keeps its memory while it is out and brings it back
// when it is plugged in again; whatever sits in its place meanwhile has its own (the factory's).
TEST_F(KeptEeprom, AModulePutBackHasItsOwnMemory) {
    const hw::ModuleConfig ai2 = module(kAi2);
    struct Case {
        const char* name;
        std::vector<hw::ModuleConfig> meanwhile;  // the slot's fittings while the module is out
    };
    const Case cases[] = {
        {"pulled", {hw::ModuleConfig{}}},
        {"an AO2 in its place", {module(kAo2)}},
        {"an AI2 with its calibration erased in its place", {module(kAi2, true)}},
        {"another AI2 in its place", {withSerial(ai2, "B2")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bp = started(inSlot0(ai2));
        writeUserByte(*bp);
        const Image written = imageOf(*bp);
        for (const hw::ModuleConfig& m : c.meanwhile) {
            bp->refit(inSlot0(m));
            EXPECT_EQ(imageOf(*bp), m.fitted ? factory(m) : Image{}) << "the memory stays with its module";
        }
        bp->refit(inSlot0(ai2));
        EXPECT_EQ(imageOf(*bp), written);
        EXPECT_EQ(imageOf(*started(inSlot0(ai2))), written) << "and after a restart";
        std::filesystem::remove_all(folder());
    }
}

// A module with a serial is known by it: its memory follows it to another slot and never goes to
// another module, whatever slot that sits in.
TEST_F(KeptEeprom, AModuleWithASerialTakesItsMemoryToAnySlot) {
    const hw::ModuleConfig a = withSerial(module(kAi2), "A1");
    const hw::ModuleConfig b = withSerial(module(kAi2), "B2");
    auto bp = started(inSlot0(a));
    writeUserByte(*bp);
    const Image written = imageOf(*bp);

    Modules moved{};
    moved[0] = b;
    moved[2] = a;
    bp->refit(moved);
    EXPECT_EQ(imageOf(*bp), factory(b)) << "another AI2 in its slot";
    EXPECT_EQ(bp->withModule(2, [](hw::SimModule* m) { return m->eepromImage(); }), written);

    EXPECT_EQ(imageOf(*started(inSlot0(b))), factory(b)) << "the other, alone at the next start";
    EXPECT_EQ(imageOf(*started(inSlot0(a))), written);
    EXPECT_EQ(imageOf(*started(inSlot0(module(kAi2)))), factory(module(kAi2))) << "a module without a serial";
    EXPECT_EQ(imageOf(*started(inSlot0(withSerial(module(kAo2), "A1")))), factory(module(kAo2)))
        << "an AO2 given the AI2's serial";
}

}  // namespace
