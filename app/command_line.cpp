/*
 * Reads argv once from left to right and returns at the first help request or error, so arguments
 * after that point are not looked at. When --state is repeated, the last one wins.
 */
#include "command_line.h"

#include <string_view>

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view kStateEq = "--state=";
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
            return cl;
        }
        if (arg == "--state") {
            if (i + 1 >= argc) {
                cl.ok = false;
                cl.error = "--state needs a directory";
                return cl;
            }
            cl.stateDir = argv[++i];
        } else if (arg.substr(0, kStateEq.size()) == kStateEq) {
            // For `--state=run1` the first 8 characters are cut off and "run1" is left.
            cl.stateDir = std::string(arg.substr(kStateEq.size()));
        } else {
            cl.ok = false;
            cl.error = "unknown argument: " + std::string(arg);
            return cl;
        }
        // Catches `--state=` and `--state ""`; the default directory is not empty, so only an
        // argument can lead here.
        if (cl.stateDir.empty()) {
            cl.ok = false;
            cl.error = "--state needs a directory";
            return cl;
        }
    }
    return cl;
}

const char* usageText() {
    return "usage: quillmere [--state DIR]   (default: state)\n"
           "Runs one instrument on the state directory; SIGINT, SIGTERM or SIGHUP stops it, SIGUSR1 is a power "
           "failure, "
           "SIGUSR2 re-reads board.toml's [slot_N] modules.\n";
}
