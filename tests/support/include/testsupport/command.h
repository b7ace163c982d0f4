#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

// Runs a shell command (a real peer tool such as openssl or zcat) and returns what it wrote on
// standard output; empty when it cannot be started.
std::string commandOutput(const std::string& command);

// The port a peer started in the background announces in its output file as a line "PORT n",
// waited for up to 10 s and read only once the whole line is there (an unbuffered python3 writes
// the words one by one); 0 when none comes.
int announcedPort(const std::filesystem::path& output);

}  // namespace testsupport
