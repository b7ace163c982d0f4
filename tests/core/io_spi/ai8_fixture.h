#pragma once
// An eight-channel analogue module in slot 0 of a running I/O system (AI8_TC unless a test fits or
// expects another), on the analogue modules' fixture.
#include <string>

#include "ai2_fixture.h"
#include "io_spi/ai8_module.h"

namespace iotest {

inline constexpr u8 kIdentTc = 70, kIdentMa = 71, kIdentRt = 72;

class Ai8ModuleTest : public iotest::Ai2Test {
protected:
    void startAi8(u8 ident = kIdentTc, QioModuleType type = QIO_MODULE_AI8_TC, const std::string& keys = "") {
        start(keys, ident, type);
    }
    static QioQ5100AI8Module* ai8() { return driverOf<QioQ5100AI8Module>(); }
    static void configureFiltered(u8 ch, u32 type, f64 low, f64 high, u32 filterUs) {
        qioQ5100AISetConfiguration(&Q5810IOSystem_16w, 0, ch, type, 0, filterUs, 1, 0, low, high, 0.0);
    }
};

}  // namespace iotest
