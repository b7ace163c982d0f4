/*
 * Collects what a shell command prints, and polls an output file for the port number announced in
 * it.
 */
#include "testsupport/command.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace testsupport {

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Gives up with 0 after 10000 tries a millisecond apart.
int announcedPort(const std::filesystem::path& output) {
    for (int i = 0; i < 10000; ++i) {
        std::ifstream in(output);
        std::string line;
        // A line that ends at end of file may be half written, so wait for its newline.
        if (std::getline(in, line) && !in.eof()) {
            const std::size_t at = line.find("PORT ");
            if (at != std::string::npos) return std::atoi(line.c_str() + at + 5);
        }
        usleep(1000);
    }
    return 0;
}

}  // namespace testsupport
