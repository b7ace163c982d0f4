#pragma once
// One module fitted in slot 0 of a running I/O system: the scheduler on its tick, the I/O task,
// the module's simulated side reached through the backplane, the slot expecting its type.
#include <array>
#include <cstdint>
#include <string>

#include "hw/sim_board.h"
#include "hw/sim_modules.h"
#include "io_spi/io_data.h"
#include "io_spi/io_functions.h"
#include "io_spi/io_task.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"

namespace iotest {

class SlotTest : public IoSystemTest {
protected:
    // keys: more [slot_0] lines after ident and version.
    void startSlot(int ident, int version, QioModuleType type, const std::string& keys = "") {
        startBoard(backplane(2) + "[slot_0]\nident = " + std::to_string(ident) +
                       "\nversion = " + std::to_string(version) + "\n" + keys,
                   true);
        ASSERT_TRUE(iotest::startIoTask());
        // no block engine here: every cycle exchanges
        QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, nullptr);
        cycles(4);  // the I/O task builds the I/O system
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        // the module is identified before its slot expects it
        for (int i = 0; i < 20 && qioQ5100ModuleGetType(&Q5810IOSystem_16w, 0) == QIO_MODULE_NONE; ++i) cycles(1);
        ASSERT_EQ(QioQ5100Module::setExpectedModule(0, type, QIO_CYCLE_SLOW), 1u);
        cycles(2);
    }

public:
    // Also for the fault functions of case tables.
    static void cycles(int n) { ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * static_cast<std::uint64_t>(n))); }
    template <typename Fn>
    static void withModule(Fn fn) {
        hw::boardBackplane().withModule(0, [&](hw::SimModule* m) {
            if (m != nullptr) fn(*m);
            return 0;
        });
    }
    static void pull() { hw::boardBackplane().refit({}); }
    static void refit(int ident, int version, std::uint32_t inputs = 0) {
        std::array<hw::ModuleConfig, 16> modules{};
        modules[0].fitted = true;
        modules[0].ident = static_cast<std::uint8_t>(ident);
        modules[0].version = static_cast<std::uint8_t>(version);
        modules[0].inputs = inputs;
        hw::boardBackplane().refit(modules);
    }
    static void inputs(std::uint32_t states) {
        withModule([&](hw::SimModule& m) { m.setInputs(states); });
    }
    // The module's EEPROM image, and how many writes it has taken.
    static std::array<std::uint8_t, 256> eeprom() {
        std::array<std::uint8_t, 256> image{};
        withModule([&](hw::SimModule& m) { image = m.eepromImage(); });
        return image;
    }
    static std::uint32_t eepromWrites() {
        std::uint32_t n = 0;
        withModule([&](hw::SimModule& m) { n = m.eepromWrites(); });
        return n;
    }
    // The module's output states (all set with no module in the slot), and the timing of one
    // output's changes since clearTiming.
    static std::uint16_t outputs() {
        std::uint16_t o = 0xFFFF;
        withModule([&](hw::SimModule& m) { o = m.outputs(); });
        return o;
    }
    static hw::OutputTiming timing(int output) {
        hw::OutputTiming t;
        withModule([&](hw::SimModule& m) { t = m.outputTiming(output); });
        return t;
    }
    static void clearTiming() {
        withModule([](hw::SimModule& m) { m.clearOutputTiming(); });
    }
};

}  // namespace iotest
