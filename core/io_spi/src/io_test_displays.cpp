// The I/O test commands' live displays and the setup commands that install them. A display takes
// the place of the engine's update-cycle-complete hook on the 125 ms cycle: the engine stops, its
// stall detector is switched off, and system time keeps its step.
#include <atomic>

#include "board/spi_scheduler.h"
#include "engine/engine.h"
#include "engine/io_hooks.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_data.h"
#include "io_spi/io_functions.h"
#include "io_spi/io_test_commands.h"
#include "io_test_args.h"
#include "qio_state.h"
#include "shell/console_out.h"

namespace {

using shell::consolePrintf;

constexpr const QioSystem* kIoSys = &Q5810IOSystem_16w;
constexpr u8 kAiModule = 2;     // the analogue input displays always show slot 2
constexpr u8 kOtherModule = 1;  // the output and digital input displays slot 1
// The kind of point whose number ioDoneShowDi asks for, to know how many to print.
constexpr u32 kDiKind = 2;
// Shown by ioDoneShowMod for a slot whose expected type has no status source there, or whose data
// record is missing.
constexpr u32 kNoStatus = 99;

// Atomic because a setup command may store a new display while the hook is loading the old one. It
// is null until the first display is installed.
std::atomic<QioUpdateCompleteHook> g_display{nullptr};

// Stands in for the engine's hook, so it has to step system time itself before it draws. The
// pointer is loaded once, so the test and the call see the same display even if a command swaps it
// in between.
void testModeHook(u8 cycle, u32 count) {
    keepSystemTime(cycle, count);
    if (QioUpdateCompleteHook display = g_display.load()) display(cycle, count);
}

// Said when the engine's hook is taken, not again for the next display.
void installDisplay(QioUpdateCompleteHook display) {
    // Stored before the hook is set, so the first cycle in test mode already finds its display.
    // Once the hook is in place, this store is all it takes to change displays.
    g_display.store(display);
    // Comes before the engine loses its hook, so that the stall detector does not take the
    // intended stop for a stall.
    checkFBExecutionDisable(true);
    if (qio::state().updateCycleComplete125mSHook.load() == testModeHook) return;
    qioQ5100SetUpdateCycleCompleteHookAdd(kIoSys, QIO_CYCLE_SLOW, testModeHook);
    // A wake-up given just before the hook changed would still run a cycle, on a loaded host after
    // the points are reconfigured below.
    engine::stop_until_restart();
    consolePrintf("I/O test mode: block engine stopped until restart\n");
}

// Makes no checks of its own: callers pass a slot that ioTest has checked, or a fixed one. The two
// zeros are the same for all test setups.
void ioAiConfig(u8 module, u8 point, u32 type, u32 breakResponse, u32 filterUs, f64 low, f64 high, f64 third) {
    qioQ5100AISetConfiguration(kIoSys, module, point, type, breakResponse, filterUs, 0, 0, low, high, third);
}

QioAIMeasuredValue aiPoint(u8 point) {
    QioAIMeasuredValue v;
    qioQ5100AIGetMeasuredValueData(kIoSys, kAiModule, point, &v);
    return v;
}

// The format must take int, double, int, double, int in that order: status, value, second status,
// second value, user calibrated. It arrives as a variable, so the compiler may not catch a
// mismatch.
void printAi(u8 point, const char* format) {
    const QioAIMeasuredValue v = aiPoint(point);
    consolePrintf(format, static_cast<int>(v.status), static_cast<double>(v.value), static_cast<int>(v.secondStatus),
                  static_cast<double>(v.secondValue), static_cast<int>(v.userCalibrated));
}

// %2.2d prints at least two digits, so a status of 5 shows as 05. The second format differs by a
// blank line at its end.
constexpr const char* kAiLine = "%2.2d %f\t%2.2d %f  %2.2d\t\r\n";
constexpr const char* kAiLineGap = "%2.2d %f\t%2.2d %f  %2.2d\t\r\n\n";

}  // namespace

// ---- Displays ----

void ioDoneShowAi(u8, u32) {
    // Point 0 ends in a tab and point 1 in a line end, so both share one line per cycle.
    printAi(0, "%2.2d %f  %2.2d %f  %2.2d\t");
    printAi(1, "%2.2d %f  %2.2d %f  %2.2d\r\n");
}

void ioDoneShowAi3(u8, u32) {
    for (u8 p = 0; p < 3; ++p) printAi(p, kAiLine);
}

void ioDoneShowAi4(u8, u32) {
    for (u8 p = 0; p < 3; ++p) printAi(p, kAiLine);
    // The blank line after the last point sets one cycle's block apart from the next.
    printAi(3, kAiLineGap);
}

void ioDoneShowAi8(u8, u32) {
    for (u8 p = 0; p < 3; ++p) printAi(p, kAiLine);
    for (u8 p = 3; p < 8; ++p) printAi(p, kAiLineGap);
}

void ioDoneShowAo(u8, u32) {
    for (u8 p = 0; p < 2; ++p) {
        const QioAODataRecord* r = qioQ5100AOData(kOtherModule, p);
        // The record is used for the calibration flag alone, so a missing one shows 0 there while
        // the status is still printed.
        consolePrintf(p == 0 ? "Status: %d  User Cal: %d\t" : "Status: %d  User Cal: %d\r\n",
                      static_cast<int>(qioQ5100AOGetStatus(kIoSys, kOtherModule, p)),
                      r != nullptr ? static_cast<int>(r->userCalibrated.load()) : 0);
    }
}

void ioDoneShowDi(u8, u32) {
    // The number of points follows the type the slot reports, so a module with fewer points gives
    // a shorter line.
    const u32 points = qioQ5100ModuleGetNumberOfPoints(qioQ5100ModuleGetType(kIoSys, kOtherModule), kDiKind);
    for (u32 p = 0; p < points; ++p) {
        QioDiDataRecord* r = qioQ5100DiData(kOtherModule, p);
        if (r == nullptr) break;
        consolePrintf("%d %c %c %d\t", static_cast<int>(p), r->state.load() != 0 ? 'H' : 'L',
                      r->changeLatch.load() != 0 ? 'C' : 'U', static_cast<int>(r->edgeCount.load()));
        // Cleared once printed, so C and the count on the next line tell of changes since this
        // one.
        r->edgeCount.store(0);
        r->changeLatch.store(0);
    }
    consolePrintf("\r\n");
}

void ioDoneShowFastDi(u8, u32) {
    const QioDiDataRecord* r = qioQ5100DiData(kOtherModule, 0);
    if (r == nullptr) return;
    // No line end is printed, so the samples of successive cycles run on along one line, as in "H
    // 0,H 0,L 0,".
    consolePrintf("%c %d,", r->state.load() == 0 ? 'L' : 'H', static_cast<int>(r->status.load()));
}

void ioDoneShowDoStat(u8, u32) {
    // Reads point 0 of each slot whatever module it holds, one column per slot.
    for (u8 m = 0; m < qioQ5100GetMaximumNumberOfModules(kIoSys); ++m)
        consolePrintf("%d\t", static_cast<int>(qioQ5100DOGetStatus(kIoSys, m, 0)));
    consolePrintf("\r\n");
}

void ioDoneShowMod(u8, u32) {
    for (u8 m = 0; m < qioQ5100GetMaximumNumberOfModules(kIoSys); ++m) {
        // A slot without an entry counts as type 0, which matches no branch below and so shows
        // kNoStatus.
        const u32 expected = qioQ5100ExpectedModules(m) != nullptr ? qioQ5100ExpectedModules(m)->load() : 0;
        u32 status = kNoStatus;
        // The expected type decides where the status of point 0 is read: these are the analogue
        // inputs, 6 the analogue output, 8 to 15 the digital inputs, and 16 to 21 and 24 to 26 the
        // digital outputs.
        if (expected == 2 || expected == 3 || expected == 4 || (expected >= 40 && expected <= 43)) {
            const QioAIMeasuredValueRecord* r = qioQ5100AIMeasuredValueData(m, 0);
            status = r != nullptr ? r->status.load() : kNoStatus;
        } else if (expected == 6) {
            status = qioQ5100AOGetStatus(kIoSys, m, 0);
        } else if (expected >= 8 && expected <= 15) {
            const QioDiDataRecord* r = qioQ5100DiData(m, 0);
            status = r != nullptr ? r->status.load() : kNoStatus;
        } else if ((expected >= 16 && expected <= 21) || (expected >= 24 && expected <= 26)) {
            status = qioQ5100DOGetStatus(kIoSys, m, 0);
        }
        // The first number is the type the slot reports, not the expected one used above, so a
        // mismatch can show up. The status is cut to its low byte, which leaves 99 as it is.
        consolePrintf("%d,%d\t", static_cast<int>(qioQ5100ModuleGetType(kIoSys, m)), static_cast<int>(status & 0xFF));
    }
    consolePrintf("\r\n");
}

void ioDoneShowTime(u8, u32) {
    if (sysQuillmereSpiMessageScheduler != nullptr) sysQuillmereSpiMessageScheduler->printTime(shell::consoleStream());
}

// Installed for types that have no display. The engine is still stopped and testModeHook still
// keeps system time.
void ioDoneShowNone(u8, u32) {}

// ---- Setup commands ----

namespace {

// Never returns null. Types 8, 11 and 13 get the short one-point line, the other digital inputs
// the full one, and types not listed, such as the digital outputs, run without output.
QioUpdateCompleteHook displayFor(long type) {
    switch (type) {
        case 2: return ioDoneShowAi;
        case 3: return ioDoneShowAi3;
        case 4: return ioDoneShowAi4;
        case 6: return ioDoneShowAo;
        case 8:
        case 11:
        case 13: return ioDoneShowFastDi;
        case 9:
        case 10:
        case 12:
        case 14:
        case 15: return ioDoneShowDi;
        case 40:
        case 41:
        case 42:
        case 43: return ioDoneShowAi8;
        default: return ioDoneShowNone;
    }
}

// Types without a case keep the configuration their points already have.
void configureTestPoints(u8 m, long type) {
    switch (type) {
        case 2:
            for (u8 p = 0; p < 2; ++p) ioAiConfig(m, p, 1, 0, 0, 0.0, 100.0, 0.0);
            break;
        case 3:
            for (u8 p = 0; p < 3; ++p) ioAiConfig(m, p, 2, 0, 0, 0.0, 30.0, 0.0);
            break;
        case 4:
            // With the two calls below, points 0 to 3 get measurement types 1, 2, 2, 1, so one
            // module shows both kinds side by side.
            for (u8 p = 0; p < 2; ++p) ioAiConfig(m, p, p + 1u, 2, 0, 0.0, 30.0, 5.0);
            ioAiConfig(m, 2, 2, 2, 0, 0.0, 30.0, 5.0);
            ioAiConfig(m, 3, 1, 2, 0, 0.0, 30.0, 5.0);
            break;
        case 40:
        case 41:
        case 42:
        case 43: {
            // Each within the module's own spans (80 mV, 20 mA, 500 ohm with the upscale break
            // response resistance needs), so the display shows readings, not "not supported".
            const u8 points = type == 40 || type == 41 ? 8 : 4;
            for (u8 p = 0; p < points; ++p) {
                if (type == 40) ioAiConfig(m, p, 1, 0, 0, 0.0, 80.0, 0.0);
                if (type == 41 || type == 43) ioAiConfig(m, p, 2, 0, 0, 0.0, 20.0, 0.0);
                // Measurement type 4 is the one ioTestAiOhms3 sets, here with break response 1.
                if (type == 42) ioAiConfig(m, p, 4, 1, 0, 0.0, 500.0, 0.0);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

// A type unknown to both helpers is still accepted: it becomes the slot's expected type, with the
// empty display and no points configured.
long ioTest(long module, long type) {
    if (!io_test::moduleOk(module)) return -1;
    const u8 m = static_cast<u8>(module);
    // The engine stops before the module is set up for the test: its parameters keep the last
    // readings it took, not those of points being reconfigured (ranging, read as 0).
    installDisplay(displayFor(type));
    qioQ5100ModuleSetExpectedType(kIoSys, m, static_cast<u32>(type), QIO_CYCLE_SLOW);
    configureTestPoints(m, type);
    return 0;
}

// Each ioTest call installs its own display, so the inputs are set up last and theirs stays on
// screen. The loop then replaces the ranges ioTest chose: a nonzero flag gives type 2 with 8 out
// of 20, zero gives type 1 with 5000 out of 10000.
long ioTestAoAi(long flag) {
    ioTest(1, 6);
    ioTest(2, 2);
    for (u8 p = 0; p < 2; ++p) {
        if (flag != 0) {
            ioAiConfig(2, p, 2, 0, 0, 0.0, 20.0, 5.0);
            ioSetAo(1, p, 2, 0, 20, 8);
        } else {
            ioAiConfig(2, p, 1, 0, 0, 0.0, 10000.0, 44.0);
            ioSetAo(1, p, 1, 0, 10000, 5000);
        }
    }
    return 0;
}

long ioTestAoAi3(long demand) {
    ioTest(1, 6);
    ioTest(2, 3);
    for (u8 p = 0; p < 2; ++p) {
        ioAiConfig(2, p, 2, 0, 0, 0.0, 30.0, 0.0);
        ioSetAo(1, p, 2, 0, 20, demand);
    }
    return 0;
}

long ioTestAoAi4(long flag) {
    ioTest(1, 6);
    ioTest(2, 4);
    for (u8 p = 0; p < 4; ++p) {
        if (flag != 0) {
            ioAiConfig(2, p, 2, 0, 0, 4.0, 20.0, 5.0);
        } else {
            ioAiConfig(2, p, 1, 0, 0, 0.0, 150.0, 44.0);
        }
    }
    // The output module has two points against four inputs, hence a loop of its own. With flag 0
    // the demand of 100 lies within the inputs' span of 150, though the output's own span is
    // 10000.
    for (u8 p = 0; p < 2; ++p) {
        if (flag != 0) {
            ioSetAo(1, p, 2, 4, 20, 10);
        } else {
            ioSetAo(1, p, 1, 0, 10000, 100);
        }
    }
    return 0;
}

// Replaces the mixed types from ioTest with one for all four points: type 1 with break response 2,
// or type 2 with break response 1 when flag is 0.
long ioTestAi4(long flag) {
    ioTest(2, 4);
    for (u8 p = 0; p < 4; ++p) {
        if (flag != 0) {
            ioAiConfig(2, p, 1, 2, 0, 0.0, 30.0, 5.0);
        } else {
            ioAiConfig(2, p, 2, 1, 0, 0.0, 30.0, 5.0);
        }
    }
    return 0;
}

long ioTestAi4f(long filterUs) {
    ioTest(2, 4);
    // The same filter time goes to all four points, and all are type 1, so their readings can be
    // compared.
    for (u8 p = 0; p < 4; ++p) ioAiConfig(2, p, 1, 1, static_cast<u32>(filterUs), 0.0, 30.0, 5.0);
    return 0;
}

long ioTestAi3(long filterUs) {
    ioTest(1, 3);
    for (u8 p = 0; p < 3; ++p) ioAiConfig(1, p, 2, 0, static_cast<u32>(filterUs), 0.0, 30.0, 5.0);
    return 0;
}

long ioGetDoStatus(long module, long point) {
    // One past the last slot asks for the live display of all slots: with 16 slots, 16 starts it
    // and stops the engine, while 17 is refused below. A valid slot just returns the status of one
    // point and leaves the engine running.
    if (module == qioQ5100GetMaximumNumberOfModules(kIoSys)) {
        installDisplay(ioDoneShowDoStat);
        return 0;
    }
    if (!io_test::pointOk(module, point, QIO_DO_POINTS)) return -1;
    return qioQ5100DOGetStatus(kIoSys, static_cast<u8>(module), static_cast<u8>(point));
}

long ioTime() {
    installDisplay(ioDoneShowTime);
    return 0;
}
