// The I/O test commands' one-shot commands and the shell table of them all.
#include "io_spi/io_test_commands.h"

#include "board/spi_scheduler.h"
#include "io_spi/io_capabilities.h"
#include "io_spi/io_data.h"
#include "io_spi/io_functions.h"
#include "io_test_args.h"
#include "shell/console_out.h"
#include "shell/shell.h"
#include "tasks/preemption_lock.h"

namespace {

using shell::Args;
using shell::consolePrintf;

// The functions here that take a system are given this one. The displays file keeps its own
// pointer to the same object, so the setup commands and the one-shot commands act on the same I/O.
constexpr const QioSystem* kSys = &Q5810IOSystem_16w;
// These two pick the calibration set a call works on. The factory set is reached from just two
// rows of the table, ioTestAoCalibStartFactory and ioTestAoCalibFactoryDefault, both for analogue
// outputs.
constexpr u32 kCalUser = 1;
constexpr u32 kCalFactory = 0;
// ioSetDebounce asks for the actual time of this module type, whatever type the slot named on the
// command line holds.
constexpr u32 kDebounceReferenceType = 13;
// The same for ioSetDoTPO: its printed actual minimum pulse is that of this type, not of the
// module being set.
constexpr u32 kTpoReferenceType = 17;

// Keeps the low 8 bits, so 256 would become 0 and -1 would become 255. In aiConfig and onPoint the
// range check therefore comes first, or a mistyped module could land on another slot. Other
// values, such as a calibration range or a cycle, are cut as typed.
u8 low8(long v) { return static_cast<u8>(v); }
// Commands take whole numbers, so a value with a fraction is typed a hundred times larger: 1234
// gives 12.34, and -50 gives -0.5.
f32 hundredths(long v) { return static_cast<f32>(v) / 100.0f; }

// Shared body of the ioTestAi... configuration commands. The first of the three zeros is the
// filter time, which ioAiConfig in the displays file leaves open to its callers, and the closing
// 5.0 is that function's last argument, fixed here.
long aiConfig(long module, long point, u32 type, u32 breakResponse, f64 low, f64 high) {
    if (!io_test::pointOk(module, point, QIO_AI_POINTS)) return -1;
    qioQ5100AISetConfiguration(kSys, low8(module), low8(point), type, breakResponse, 0, 0, 0, low, high, 5.0);
    return 0;
}

// A command on one point of a kind: the checked module and point, then the call.
template <u32 Points, typename Fn>
long onPoint(long module, long point, Fn fn) {
    // Refused before fn runs, so a bad module or point changes no setting. The check has already
    // printed the reason, so nothing is added here.
    if (!io_test::pointOk(module, point, Points)) return -1;
    fn(low8(module), low8(point));
    // Whatever fn returns is dropped: 0 says that the module and point were accepted, not that the
    // interface took the setting.
    return 0;
}

// Binds the calibration rows to one argument order, module in a[0] and point in a[1]. What a row
// needs beyond these starts at a[2], which its lambda reads by capturing the arguments.
template <typename Fn>
long onAi(const Args& a, Fn fn) {
    return onPoint<QIO_AI_POINTS>(a[0], a[1], fn);
}
// The analogue output twin of onAi. The two differ in the point limit alone, so a row that uses
// the wrong one would check against the other kind's count.
template <typename Fn>
long onAo(const Args& a, Fn fn) {
    return onPoint<QIO_AO_POINTS>(a[0], a[1], fn);
}

}  // namespace

namespace io_test {

// Tests the full long value against the slot count, which is asked for on each call. A module
// equal to the count is refused here, so ioGetDoStatus, which gives that number a meaning of its
// own, has to look for it before it checks.
bool moduleOk(long module) {
    const long count = qioQ5100GetMaximumNumberOfModules(kSys);
    if (module >= 0 && module < count) return true;
    consolePrintf("module %ld: no such slot (0..%ld)\n", module, count - 1);
    return false;
}

// The module is checked first and ends the test, so a refused command prints one line even when
// both numbers are wrong. The limit is the caller's constant for the kind of point; the type of
// module in the slot is not looked at. With a limit of 8, point 8 is refused and the line reads
// (0..7).
bool pointOk(long module, long point, u32 pointsOfKind) {
    if (!moduleOk(module)) return false;
    if (point >= 0 && point < static_cast<long>(pointsOfKind)) return true;
    consolePrintf("point %ld: no such point (0..%u)\n", point, pointsOfKind - 1);
    return false;
}

}  // namespace io_test

// ---- Configuration and outputs ----

long ioTestAiOff(long module, long point) { return aiConfig(module, point, 0, 0, 0.0, 100.0); }
// The number after the point is the measurement type and the next the break response. The limits
// are whole numbers from the command line, widened to f64 unscaled, so 100 means 100.0 and not
// hundredths.
long ioTestAimV(long module, long point, long low, long high) { return aiConfig(module, point, 1, 0, low, high); }
long ioTestAimA(long module, long point, long low, long high) { return aiConfig(module, point, 2, 0, low, high); }
// Types 3, 4 and 5 are the resistance measurements. They pass break response 1, the upscale one
// that resistance needs, where types 1 and 2 above pass 0.
long ioTestAiOhms2(long module, long point, long low, long high) { return aiConfig(module, point, 3, 1, low, high); }
long ioTestAiOhms3(long module, long point, long low, long high) { return aiConfig(module, point, 4, 1, low, high); }
long ioTestAiOhms4(long module, long point, long low, long high) { return aiConfig(module, point, 5, 1, low, high); }
// Takes no limits from the command line: the span is fixed at 0 to 100, with the same break
// response as the resistance types.
long ioTestAiPotentiometer(long module, long point) { return aiConfig(module, point, 7, 1, 0.0, 100.0); }

// Also called by the ioTestAoAi commands, as in ioSetAo(1, p, 2, 0, 20, 8): type 2, span 0 to 20,
// demand 8.
long ioSetAo(long module, long point, long type, long low, long high, long demand) {
    return onPoint<QIO_AO_POINTS>(module, point, [&](u8 m, u8 p) {
        // Held to the end of the lambda, so that no other task is switched in between the two
        // calls and finds the new demand under the old configuration. The demand goes first, so
        // the new type and span do not start out with the previous demand.
        PreemptionLock lock;
        qioQ5100AOSetDemand(kSys, m, p, static_cast<f32>(demand));
        qioQ5100AOSetConfiguration(kSys, m, p, static_cast<u32>(type), static_cast<f64>(low), static_cast<f64>(high));
    });
}

// The cycle argument serves the query alone; it does not change the cycle the point runs on.
long ioSetDebounce(long module, long point, long us, long cycle) {
    return onPoint<QIO_DI_POINTS>(module, point, [&](u8 m, u8 p) {
        qioQ5100DISetDebounceTimeuS(kSys, m, p, static_cast<u32>(us));
        // The actual time is worked out from the reference type, the point, the request and the
        // cycle. No module is passed, so this is not a value read back from the slot.
        consolePrintf("Req DT=%d  Act DT=%d\n", static_cast<int>(us),
                      static_cast<int>(qioQ5100DIGetActualDebounceTimeuS(kSys, kDebounceReferenceType, p,
                                                                         static_cast<u32>(us), low8(cycle))));
    });
}

long ioSetDoMode(long module, long point, long mode) {
    return onPoint<QIO_DO_POINTS>(module, point,
                                  [&](u8 m, u8 p) { qioQ5100DOSetMode(kSys, m, p, static_cast<u32>(mode)); });
}

long ioSetDoOnOff(long module, long point, long state) {
    return onPoint<QIO_DO_POINTS>(module, point,
                                  [&](u8 m, u8 p) { qioQ5100DOOOSetState(kSys, m, p, static_cast<u32>(state)); });
}

// Any nonzero reset restarts the one-shot; 0 leaves it as it is and just changes the settings.
long ioSetDoOneShot(long module, long point, long pulse, long invert, long reset) {
    return onPoint<QIO_DO_POINTS>(module, point, [&](u8 m, u8 p) {
        // Keeps pulse, invert and reset together as one change for the other tasks. The reset
        // comes last, so that it finds the new pulse and sense already in place.
        PreemptionLock lock;
        qioQ5100DOOSOutputPulse(kSys, m, p, static_cast<u32>(pulse));
        qioQ5100DOOSSetInvert(kSys, m, p, static_cast<u32>(invert));
        if (reset != 0) qioQ5100DOOSReset(kSys, m, p);
    });
}

// Built like ioSetDoOneShot, with a number of pulses and a period in place of the single pulse.
// The optional reset again follows the settings it is to act on.
long ioSetDoPulseTrain(long module, long point, long pulses, long periodUs, long invert, long reset) {
    return onPoint<QIO_DO_POINTS>(module, point, [&](u8 m, u8 p) {
        PreemptionLock lock;
        qioQ5100DOPTSendPulses(kSys, m, p, static_cast<u32>(pulses));
        qioQ5100DOPTSetPerioduS(kSys, m, p, static_cast<u32>(periodUs));
        qioQ5100DOPTSetInvert(kSys, m, p, static_cast<u32>(invert));
        if (reset != 0) qioQ5100DOPTReset(kSys, m, p);
    });
}

long ioSetDoTPO(long module, long point, long minimumPulseUs, long demand) {
    return onPoint<QIO_DO_POINTS>(module, point, [&](u8 m, u8 p) {
        {
            // The inner block ends the lock before the printing below, so slow console output does
            // not hold off the other tasks.
            PreemptionLock lock;
            qioQ5100DOTPOSetDemand(kSys, m, p, static_cast<f32>(demand));
        }
        // Asked for the reference type, point 0 and the fast cycle, hence the "(fast)" in the
        // text. The number is for information: the call below passes on the time requested, not
        // the actual one printed here.
        consolePrintf("Req MPT=%d  Act MPT=%d(fast)\n", static_cast<int>(minimumPulseUs),
                      static_cast<int>(qioQ5100DOTPOGetActualMinimumPulseTimeuS(
                          kSys, kTpoReferenceType, 0, QIO_CYCLE_FAST, static_cast<u32>(minimumPulseUs))));
        qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, m, p, static_cast<u32>(minimumPulseUs));
    });
}

long ioSetDoVPConfig(long module, long point, long backlashUs, long inertiaUs, long staticUs) {
    return onPoint<QIO_DO_POINTS>(module, point, [&](u8 m, u8 p) {
        // The three times describe one valve movement model, so they change under one lock and no
        // other task runs while some are new and some old.
        PreemptionLock lock;
        qioQ5100DOVPSetBacklashuS(kSys, m, p, static_cast<u32>(backlashUs));
        qioQ5100DOVPSetInertiauS(kSys, m, p, static_cast<u32>(inertiaUs));
        qioQ5100DOVPSetStaticTimeuS(kSys, m, p, static_cast<u32>(staticUs));
    });
}

long ioSetDoVPDemand(long module, long point, long demand) {
    return onPoint<QIO_DO_POINTS>(module, point, [&](u8 m, u8 p) {
        PreemptionLock lock;
        qioQ5100DOVPSetDemand(kSys, m, p, static_cast<f32>(demand));
    });
}

long ioTestDOTPOSetCycleTimeuS(long module, long point, long us) {
    return onPoint<QIO_DO_POINTS>(module, point,
                                  [&](u8 m, u8 p) { qioQ5100DOTPOSetCycleTimeuS(kSys, m, p, static_cast<u32>(us)); });
}

// ---- The table ----

namespace {

// Prints 24 lines: two task values, three pairs, and the four ways to combine fitted and
// configured within a pair. The first pair gives 16 with 16, 16 with 17, 17 with 16 and 17 with
// 17. The Supported column depends on the configured type alone, so it repeats between the two
// task values; Compatible also takes the fitted type and the task.
long ioTestSupport() {
    // Types are tried against their own partner only; a 16 is not tried against an 18. A new pair
    // needs the first array bound raised.
    static constexpr u32 kPairs[3][2] = {{16, 17}, {18, 19}, {24, 25}};
    for (u8 t = 0; t < 2; ++t) {
        for (const auto& pair : kPairs) {
            for (const u32 fitted : pair) {
                for (const u32 configured : pair) {
                    consolePrintf("ActType=%d, ConfType=%d, Task=%d, Supported=%d, Compatible=%d\r\n",
                                  static_cast<int>(fitted), static_cast<int>(configured), static_cast<int>(t),
                                  qioQ5100ModuleIsModuleTypeSupported(kSys, configured),
                                  qioQ5100ModuleIsModuleCompatible(kSys, configured, fitted, t));
                }
            }
        }
    }
    return 0;
}

// A command answers with a long, which would lose the fraction, so the value goes to the console
// and the answer is 0.
long printFloat(f32 v) {
    consolePrintf("%f \r\n", static_cast<double>(v));
    return 0;
}

// Turns a display hook into a command that runs it once. Nothing is installed, so the engine keeps
// running. The displays ignore both hook arguments, so the 0 passed as count has no effect.
// ioDoneShowDi clears its latches and edge counts when run this way too.
template <void (*Hook)(u8, u32)>
long display(const Args&) {
    Hook(QIO_CYCLE_SLOW, 0);
    return 0;
}

// The body becomes a lambda without captures and brings its own return and semicolon. A comma in
// it must stand inside parentheses, or the preprocessor takes what follows as a further macro
// argument. Rows that take no arguments write (void)a to keep the compiler from warning about an
// unused parameter.
#define IO_CMD(name, body)                             \
    {                                                  \
        name, [](const Args& a) -> long { body }, true \
    }

// Arguments go by position, so a row must list them in the order of the function it calls. In the
// capability rows near the end a[0] is a module type rather than a slot, so those rows do not go
// through the slot check.
const shell::Command kCommands[] = {
    // setup
    IO_CMD("ioTest", return ioTest(a[0], a[1]);),
    IO_CMD("ioTestAoAi", return ioTestAoAi(a[0]);),
    IO_CMD("ioTestAoAi3", return ioTestAoAi3(a[0]);),
    IO_CMD("ioTestAoAi4", return ioTestAoAi4(a[0]);),
    IO_CMD("ioTestAi4", return ioTestAi4(a[0]);),
    IO_CMD("ioTestAi4f", return ioTestAi4f(a[0]);),
    IO_CMD("ioTestAi3", return ioTestAi3(a[0]);),
    IO_CMD("ioGetDoStatus", return ioGetDoStatus(a[0], a[1]);),
    IO_CMD("ioTime", (void)a; return ioTime();),
    // displays
    {"ioDoneShowAi", display<ioDoneShowAi>, true},
    {"ioDoneShowAi3", display<ioDoneShowAi3>, true},
    {"ioDoneShowAi4", display<ioDoneShowAi4>, true},
    {"ioDoneShowAi8", display<ioDoneShowAi8>, true},
    {"ioDoneShowAo", display<ioDoneShowAo>, true},
    {"ioDoneShowDi", display<ioDoneShowDi>, true},
    {"ioDoneShowFastDi", display<ioDoneShowFastDi>, true},
    {"ioDoneShowDoStat", display<ioDoneShowDoStat>, true},
    {"ioDoneShowMod", display<ioDoneShowMod>, true},
    {"ioDoneShowTime", display<ioDoneShowTime>, true},
    {"ioDoneShowNone", display<ioDoneShowNone>, true},
    // configuration and outputs
    IO_CMD("ioTestAiOff", return ioTestAiOff(a[0], a[1]);),
    IO_CMD("ioTestAimV", return ioTestAimV(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioTestAimA", return ioTestAimA(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioTestAiOhms2", return ioTestAiOhms2(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioTestAiOhms3", return ioTestAiOhms3(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioTestAiOhms4", return ioTestAiOhms4(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioTestAiPotentiometer", return ioTestAiPotentiometer(a[0], a[1]);),
    IO_CMD("ioSetAo", return ioSetAo(a[0], a[1], a[2], a[3], a[4], a[5]);),
    IO_CMD("ioSetDebounce", return ioSetDebounce(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioSetDoMode", return ioSetDoMode(a[0], a[1], a[2]);),
    IO_CMD("ioSetDoOnOff", return ioSetDoOnOff(a[0], a[1], a[2]);),
    IO_CMD("ioSetDoOneShot", return ioSetDoOneShot(a[0], a[1], a[2], a[3], a[4]);),
    IO_CMD("ioSetDoPulseTrain", return ioSetDoPulseTrain(a[0], a[1], a[2], a[3], a[4], a[5]);),
    IO_CMD("ioSetDoTPO", return ioSetDoTPO(a[0], a[1], a[2], a[3]);),
    IO_CMD("ioSetDoVPConfig", return ioSetDoVPConfig(a[0], a[1], a[2], a[3], a[4]);),
    IO_CMD("ioSetDoVPDemand", return ioSetDoVPDemand(a[0], a[1], a[2]);),
    IO_CMD("ioTestDOTPOSetCycleTimeuS", return ioTestDOTPOSetCycleTimeuS(a[0], a[1], a[2]);),
    // analogue input calibration
    IO_CMD("ioTestCalibStart",
           return onAi(a, [](u8 m, u8 p) { qioQ5100AICalPointCalibrationStart(kSys, m, p, kCalUser); });),
    IO_CMD("ioTestCalibSetRange",
           return onAi(a, [&](u8 m, u8 p) { qioQ5100AICalSetCalibrationRange(kSys, m, p, kCalUser, low8(a[2])); });),
    IO_CMD("ioTestCalibApplyLow", return onAi(a, [](u8 m, u8 p) { qioQ5100AICalRestartMeasurement(kSys, m, p); });),
    IO_CMD("ioTestCalibApplyHigh", return onAi(a, [](u8 m, u8 p) { qioQ5100AICalRestartMeasurement(kSys, m, p); });),
    IO_CMD("ioTestCalibValueLow", return onAi(a,
                                              [&](u8 m, u8 p) {
                                                  // The 0 marks the low calibration point, a[2] is the
                                                  // range and a[3] the true value in hundredths: 1000
                                                  // enters as 10.00.
                                                  qioQ5100AICalSetActualCalibrationPoint(
                                                      kSys, m, p, kCalUser, low8(a[2]), 0, hundredths(a[3]));
                                              });),
    IO_CMD("ioTestCalibValueHigh", return onAi(a,
                                               [&](u8 m, u8 p) {
                                                   // The 1 marks the high point. ioTestCalibApplyLow
                                                   // and ioTestCalibApplyHigh make the same restart
                                                   // call, so this index is what tells the two points
                                                   // apart.
                                                   qioQ5100AICalSetActualCalibrationPoint(
                                                       kSys, m, p, kCalUser, low8(a[2]), 1, hundredths(a[3]));
                                               });),
    IO_CMD("ioTestCalibSave", return onAi(a, [](u8 m, u8 p) { qioQ5100AICalPointCalibrationComplete(kSys, m, p); });),
    IO_CMD("ioTestCalibAbort", return onAi(a, [](u8 m, u8 p) { qioQ5100AICalPointCalibrationAbort(kSys, m, p); });),
    IO_CMD("ioTestCalibRestore", return onAi(a, [](u8 m, u8 p) { qioQ5100AICalSetDefaultCalibration(kSys, m, p); });),
    IO_CMD("ioTestAiCalibIsItCalibrated",
           return onAi(a,
                       [&](u8 m, u8 p) {
                           // The result is printed because onAi answers 0 for any accepted point,
                           // calibrated or not.
                           consolePrintf("%d \r\n", qioQ5100AICalIsPointRangeCalibrated(
                                                        kSys, m, p, static_cast<u32>(a[2]), low8(a[3])));
                       });),
    // analogue output calibration
    IO_CMD("ioTestAoCalibStart",
           return onAo(a, [](u8 m, u8 p) { qioQ5100AOCalPointCalibrationStart(kSys, m, p, kCalUser); });),
    IO_CMD("ioTestAoCalibStartFactory",
           return onAo(a, [](u8 m, u8 p) { qioQ5100AOCalPointCalibrationStart(kSys, m, p, kCalFactory); });),
    IO_CMD("ioTestAoCalibSetRange",
           return onAo(a, [&](u8 m, u8 p) { qioQ5100AOCalSetCalibrationRange(kSys, m, p, kCalUser, low8(a[2])); });),
    IO_CMD("ioTestAoCalibValueLow", return onAo(a,
                                                [&](u8 m, u8 p) {
                                                    // As for the inputs, 0 is the low point and a[3] is
                                                    // in hundredths, so 400 enters as 4.00. The Measured
                                                    // and Output rows below have no range argument and
                                                    // take their hundredths from a[2].
                                                    qioQ5100AOCalSetActualCalibrationPoint(
                                                        kSys, m, p, kCalUser, low8(a[2]), 0, hundredths(a[3]));
                                                });),
    IO_CMD("ioTestAoCalibValueHigh", return onAo(a,
                                                 [&](u8 m, u8 p) {
                                                     // Same arguments as the low row, with index 1 for
                                                     // the high point.
                                                     qioQ5100AOCalSetActualCalibrationPoint(
                                                         kSys, m, p, kCalUser, low8(a[2]), 1, hundredths(a[3]));
                                                 });),
    IO_CMD(
        "ioTestAoCalibMeasured",
        return onAo(a, [&](u8 m, u8 p) { qioQ5100AOCalSetCurrentOutputMeasurement(kSys, m, p, hundredths(a[2])); });),
    IO_CMD("ioTestAoCalibOutput",
           return onAo(a, [&](u8 m, u8 p) { qioQ5100AOCalSetOutput(kSys, m, p, hundredths(a[2])); });),
    IO_CMD("ioTestAoCalibSave", return onAo(a, [](u8 m, u8 p) { qioQ5100AOCalPointCalibrationComplete(kSys, m, p); });),
    IO_CMD("ioTestAoCalibAbort", return onAo(a, [](u8 m, u8 p) { qioQ5100AOCalPointCalibrationAbort(kSys, m, p); });),
    IO_CMD("ioTestAoCalibRestore",
           return onAo(a, [](u8 m, u8 p) { qioQ5100AOCalDefaultCalibration(kSys, m, p, kCalUser); });),
    IO_CMD("ioTestAoCalibFactoryDefault",
           return onAo(a, [](u8 m, u8 p) { qioQ5100AOCalDefaultCalibration(kSys, m, p, kCalFactory); });),
    // capability queries and diagnostics
    IO_CMD("ioTestModuleGetNumberOfPoints",
           return qioQ5100ModuleGetNumberOfPoints(static_cast<u32>(a[0]), static_cast<u32>(a[1])) & 0xFF;),
    IO_CMD("ioTestModuleIsCycleRateSupported",
           return qioQ5100ModuleIsCycleRateSupported(kSys, static_cast<u32>(a[0]), low8(a[1]));),
    IO_CMD("ioTestModuleIsRedundantCapable", return qioQ5100ModuleIsRedundantCapable(kSys, static_cast<u32>(a[0]));),
    IO_CMD("ioTestDOIsModeSupported",
           return qioQ5100DOIsModeSupported(kSys, static_cast<u32>(a[0]), low8(a[1]), static_cast<u32>(a[2]));),
    // the third of the four values is the interface's unused one
    IO_CMD("ioTestDOTPOGetActualCycleTimeuS",
           return qioQ5100DOTPOGetActualCycleTimeuS(kSys, static_cast<u32>(a[0]), low8(a[1]), static_cast<u32>(a[3]));),
    IO_CMD("ioTestDOTPOIsCycleTimeConfigurable",
           return qioQ5100DOTPOIsCycleTimeConfigurable(kSys, static_cast<u32>(a[0]));),
    IO_CMD("ioTestGetHighestMeasureableValue", return printFloat(qioQ5100AIGetHighestMeasureableValue(
                                                   kSys, static_cast<u32>(a[0]), low8(a[1]), static_cast<u32>(a[2])));),
    IO_CMD("ioTestGetLowestMeasureableValue", return printFloat(qioQ5100AIGetLowestMeasureableValue(
                                                  kSys, static_cast<u32>(a[0]), low8(a[1]), static_cast<u32>(a[2])));),
    IO_CMD("ioTestSupport", (void)a; return ioTestSupport();),
    IO_CMD(
        "ioDump",
        if (sysQuillmereSpiMessageScheduler !=
            nullptr) { sysQuillmereSpiMessageScheduler->print(shell::consoleStream(), a[0] != 0); } return 0;),
};

#undef IO_CMD

}  // namespace

// The count comes from the array, so a new row needs no other change. The table has static
// storage, so the pointer handed over stays valid while the program runs.
void ioRegisterTestCommands() { shell::addCommands(kCommands, sizeof kCommands / sizeof kCommands[0]); }
