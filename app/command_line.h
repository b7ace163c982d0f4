#pragma once
// The binary's command line.
#include <string>

struct CommandLine {
    std::string stateDir = "state";
    bool ok = true;
    std::string error;  // set when ok is false
};

// Accepts `--state DIR` and `--state=DIR`.
CommandLine parseCommandLine(int argc, char** argv);

const char* usageText();
