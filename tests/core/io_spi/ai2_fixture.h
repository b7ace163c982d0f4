#pragma once
// An analogue input module in slot 0 of a running I/O system (an AI2 unless a test expects
// another type): the scheduler on its tick, the I/O task, the module's simulated front end reached
// through the backplane.
#include <string>

#include "hw/sim_board.h"
#include "hw/sim_modules.h"
#include "io_spi/ai2_module.h"
#include "io_spi/io_data.h"
#include "io_spi/io_task.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"

namespace iotest {

class Ai2Test : public IoSystemTest {
protected:
    // slot0 holds the [slot_0] keys after ident and version.
    void start(const std::string& slot0, u8 ident = 64, QioModuleType expected = QIO_MODULE_AI2) {
        startBoard(backplane(2) + "[slot_0]\nident = " + std::to_string(ident) + "\nversion = 203\n" + slot0, true);
        ASSERT_TRUE(iotest::startIoTask());
        // no block engine here: every cycle exchanges
        QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, nullptr);
        cycles(4);  // the I/O task builds the I/O system first
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        expect(expected);
        cycles(30);
        ASSERT_NE(QioQ5100Module::getModule(0), nullptr);
    }
    // Slot 0 made to expect the type, as a block would.
    virtual void expect(QioModuleType type) {
        ASSERT_EQ(QioQ5100Module::setExpectedModule(0, type, QIO_CYCLE_SLOW), 1u);
    }
    static void cycles(int n) { ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * static_cast<std::uint64_t>(n))); }
    static QioQ5100AI2Module* driver() { return driverOf<QioQ5100AI2Module>(); }
    template <typename Driver>
    static Driver* driverOf() {
        return dynamic_cast<Driver*>(QioQ5100Module::getModule(0));
    }
    static void configure(u8 ch, u32 type, u32 breakResponse, f64 low, f64 high, u32 cj = 0, f64 lead = 0.0) {
        qioQ5100AISetConfiguration(&Q5810IOSystem_16w, 0, ch, type, breakResponse, 0, 1, cj, low, high, lead);
    }
    static QioAIMeasuredValue measured(u8 ch) {
        QioAIMeasuredValue v;
        qioQ5100AIGetMeasuredValueData(&Q5810IOSystem_16w, 0, ch, &v);
        return v;
    }
    template <typename Fn>
    static void withModule(Fn fn) {
        hw::boardBackplane().withModule(0, [&](hw::SimModule* m) {
            if (m != nullptr) fn(*m);
            return 0;
        });
    }
    static void signal(int point, const std::string& text) {
        std::string why;
        const auto s = hw::parseAnalogueSignal(text, &why);
        ASSERT_TRUE(s) << text << ": " << why;
        signals_[static_cast<std::size_t>(point)] = *s;
        withModule([&](hw::SimModule& m) { m.setAnalogue(signals_, terminal_); });
    }
    static void terminal(double c) {
        terminal_ = c;
        withModule([&](hw::SimModule& m) { m.setAnalogue(signals_, terminal_); });
    }
    static inline std::array<hw::AnalogueSignal, 8> signals_{};
    static inline double terminal_ = 25.0;
    void SetUp() override {
        signals_ = {};
        terminal_ = 25.0;
    }
};

}  // namespace iotest
