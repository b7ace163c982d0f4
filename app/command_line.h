#pragma once
// The binary's command line.
#include <string>

struct CommandLine {
    std::string stateDir = "state";
    bool help = false;  // --help or -h: print the usage and exit 0
    bool ok = true;
    std::string error;  // set when ok is false
};

// Accepts `--state DIR`, `--state=DIR` and `--help`.
CommandLine parseCommandLine(int argc, char** argv);

const char* usageText();
