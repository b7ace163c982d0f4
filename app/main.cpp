// quillmere: one process is one instrument, kept in one state directory.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "board/board_startup.h"
#include "command_line.h"
#include "kernel/clock.h"
#include "startup/app_start.h"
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

    BoardStartupOptions board;
    board.stateDir = cl.stateDir;
    std::string error;
    if (boardStart(board, &error) != 0) {
        std::fprintf(stderr, "quillmere: %s\n", error.c_str());
        kernel::clockShutdown();
        return 1;
    }
    if (usrAppInit() == ERROR) {
        std::fprintf(stderr, "quillmere: cannot start the application\n");
        boardStop();
        kernel::clockShutdown();
        return 1;
    }

    const int signo = waitForStopSignal();
    std::printf("quillmere: stopping (signal %d)\n", signo);
    std::fflush(stdout);
    boardStop();
    kernel::clockShutdown();
    return 0;
}
