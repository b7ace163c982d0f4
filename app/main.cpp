// quillmere: one process is one instrument, kept in one state directory.
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "board/board_startup.h"
#include "command_line.h"
#include "hffs/hffs_factory_format.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "standard_streams.h"
#include "startup/app_start.h"
#include "state_lock.h"
#include "state_rights.h"
#include "stop_signals.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

// A stop request during start-up is served once the start-up has reached its end, so a cold start
// is never left half done; a processor halted for good (policy "log") has no end to reach, nor has
// a start-up held in the user menu until someone leaves it.
constexpr int kStartupWaitTicks = 60 * 30;
// What the recording task may take to write out a full queue.
constexpr u32 kFinalFlushTicks = 60 * 10;

void waitForStartupEnd() {
    for (int waited = 0; waited < kStartupWaitTicks && !qv_main_ended() && !qv_main_in_user_menu() && !boardHalted();
         ++waited) {
        taskDelay(1);
    }
}

// The recording is written out, then the tasks end, so none works on a board that is going away;
// then the images are synced and the board taken down.
void stopInstrument() {
    waitForStartupEnd();
    if (!app_prepare_stop(kFinalFlushTicks)) std::printf("quillmere: the recording was not flushed\n");
    boardBeginStop();
    kernel::clockShutdown();
    boardStop();
}

// The moment of the stop on the instrument's own clock, the one its recording is stamped with (the
// host's may differ): the recording reaches it to within one interval. Empty before the clock is set.
std::string instrumentClockText() {
    if (g_system_time_init.load() != 0) return "";
    const f64 seconds = get_ticks() / get_ticks_per_second();
    const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm utc{};
    char text[48];
    if (gmtime_r(&whole, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0)
        return "";
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>((seconds - static_cast<f64>(whole)) * 1000));
    return std::string(" at ") + text + millis + " UTC on the instrument's clock";
}

// Once the state directory is locked and its board description and memory files are accepted.
void announceStart(const std::string& stateDir) {
    std::printf("quillmere: started on state directory %s\n", stateDir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (!openMissingStandardStreams()) return 1;
    // The console is read line by line whatever stdout is (a pipe, a file, a terminal), also when
    // the process is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const CommandLine cl = parseCommandLine(argc, argv);
    if (cl.help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    if (!cl.ok) {
        std::fprintf(stderr, "quillmere: %s\n%s", cl.error.c_str(), usageText());
        return 2;
    }
    // A console whose reader has gone (a pipe into tee or a pager that ended), like a network peer
    // that has gone, is no reason to stop: a write to it fails with EPIPE and is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    // Until the board has handlers for them there is no supply to fail and no rack to read again:
    // a power failure (SIGUSR1) or a refit request (SIGUSR2) sent that early is dropped, not the
    // signal's default end of the process.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    if (!blockStopSignals()) {
        std::fprintf(stderr, "quillmere: cannot block the stop signals\n");
        return 1;
    }
    // Everything the instrument creates (memories, the user table, files, folders) is its user's
    // alone.
    ::umask(077);
    std::error_code ec;
    std::filesystem::create_directories(cl.stateDir, ec);
    if (ec) {
        std::fprintf(stderr, "quillmere: cannot create state directory %s: %s\n", cl.stateDir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    StateLock lock;
    std::string error;
    if (!lock.take(cl.stateDir, &error)) {
        std::fprintf(stderr, "quillmere: %s\n", error.c_str());
        return 1;
    }

    const std::string rights = widerRightsWarning(widelyAccessible(cl.stateDir));
    if (!rights.empty()) std::printf("%s\n", rights.c_str());

    kernel::clockStart(kernel::ClockMode::Real);

    BoardStartupOptions board;
    board.stateDir = cl.stateDir;
    board.stateAccepted = announceStart;
    board.appInit = usrAppInit;                        // the board's start-up starts the application in its place
    board.formatNewHistoryRegion = hffsFactoryFormat;  // a new instrument's history drive is formatted
    board.historyRegionHoldsDrive = hffsRegionHoldsDrive;
    board.consoleOnStandardIo = true;
    board.stopRequested = [] { return pendingStopSignal() != 0; };
    if (boardStart(board, &error) != 0) {
        kernel::clockShutdown();
        boardStop();
        // A stop asked for while the memories were put back ends the start there.
        if (const int signo = pendingStopSignal(); signo != 0) {
            std::printf("quillmere: stopping (signal %d): %s\n", signo, error.c_str());
            return 0;
        }
        std::fprintf(stderr, "quillmere: %s\n", error.c_str());
        return 1;
    }

    const int signo = waitForStopSignal();
    std::printf("quillmere: stopping (signal %d)%s\n", signo, instrumentClockText().c_str());
    stopInstrument();
    return 0;
}
