// FTP command arguments: every path a session resolves, maps and matches comes from the client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/ftp_paths.h"

// Splits the input at its first newline into argument and directory; results are dropped, so only
// a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::size_t split = line.find('\n');
    const std::string argument = line.substr(0, split);
    // "a\nb" gives argument "a" in "/b"; without a newline the whole input is the argument, in
    // "/history".
    const std::string directory = split == std::string::npos ? "/history" : "/" + line.substr(split + 1);
    const std::string client = ftp::resolvePath(argument, directory);
    const std::string real = ftp::mapPath(client);
    ftp::servedPath(real);
    ftp::secretFile(real);
    ftp::accessAllowed(client, ftp::Access::Write, true);
    ftp::patternMatch(argument.c_str(), directory.c_str());
    return 0;
}
