#pragma once
#include <string>

namespace testsupport {

// Runs a shell command (a real peer tool such as openssl or zcat) and returns what it wrote on
// standard output; empty when it cannot be started.
std::string commandOutput(const std::string& command);

}  // namespace testsupport
