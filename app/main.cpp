// quillmere: one process is one instrument, kept in one state directory.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "command_line.h"
#include "kernel/clock.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
    const CommandLine cl = parseCommandLine(argc, argv);
    if (!cl.ok) {
        std::fprintf(stderr, "quillmere: %s\n%s", cl.error.c_str(), usageText());
        return 2;
    }
    if (!blockStopSignals()) {
        std::fprintf(stderr, "quillmere: cannot block the stop signals\n");
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(cl.stateDir, ec);
    if (ec) {
        std::fprintf(stderr, "quillmere: cannot create state directory %s: %s\n", cl.stateDir.c_str(),
                     ec.message().c_str());
        return 1;
    }

    kernel::clockStart(kernel::ClockMode::Real);
    std::printf("quillmere: started on state directory %s\n", cl.stateDir.c_str());
    std::fflush(stdout);

    // The board bring-up (simulated board from the state directory) and then the application's
    // start-up are called here, in that order.

    const int signo = waitForStopSignal();
    std::printf("quillmere: stopping (signal %d)\n", signo);
    std::fflush(stdout);
    kernel::clockShutdown();
    return 0;
}
