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
    // keys are the module's board.toml keys after ident and version. The module sits in slot 0,
    // or in slot_ when a test puts it elsewhere (a backplane of 16 slots then holds it).
    // settle: the cycles run after the slot expects its module (the driver is built in the first).
    void start(const std::string& keys, u8 ident = 64, QioModuleType expected = QIO_MODULE_AI2, int settle = 30) {
        const std::string section = "[slot_" + std::to_string(slot_) + "]\n";
        startBoard(
            backplane(slot_ < 2 ? 2 : 16) + section + "ident = " + std::to_string(ident) + "\nversion = 203\n" + keys,
            true);
        ASSERT_TRUE(iotest::startIoTask());
        // no block engine here: every cycle exchanges
        QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, nullptr);
        cycles(4);  // the I/O task builds the I/O system first
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        expect(expected);
        cycles(settle);
        if (settle > 0) ASSERT_NE(QioQ5100Module::getModule(slot_), nullptr);
    }
    // The slot made to expect the type, as a block would.
    virtual void expect(QioModuleType type) {
        ASSERT_EQ(QioQ5100Module::setExpectedModule(slot_, type, QIO_CYCLE_SLOW), 1u);
    }
    static void cycles(int n) { ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * static_cast<std::uint64_t>(n))); }
    static QioQ5100AI2Module* driver() { return driverOf<QioQ5100AI2Module>(); }
    template <typename Driver>
    static Driver* driverOf() {
        return dynamic_cast<Driver*>(QioQ5100Module::getModule(slot_));
    }
    static void configure(u8 ch, u32 type, u32 breakResponse, f64 low, f64 high, u32 cj = 0, f64 lead = 0.0) {
        qioQ5100AISetConfiguration(&Q5810IOSystem_16w, slot_, ch, type, breakResponse, 0, 1, cj, low, high, lead);
    }
    static QioAIMeasuredValue measured(u8 ch) {
        QioAIMeasuredValue v;
        qioQ5100AIGetMeasuredValueData(&Q5810IOSystem_16w, slot_, ch, &v);
        return v;
    }
    template <typename Fn>
    static void withModule(Fn fn) {
        hw::boardBackplane().withModule(slot_, [&](hw::SimModule* m) {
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
    static inline u8 slot_ = 0;
    void SetUp() override {
        signals_ = {};
        terminal_ = 25.0;
        slot_ = 0;
    }
};

}  // namespace iotest
