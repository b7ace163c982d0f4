#pragma once
// python3-pyftpdlib serving a folder on a free loopback port to user "u" with password "p" (the
// file copy tests' server script), for the tests that fetch packages over FTP.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/build_paths.h"
#include "testsupport/command.h"

namespace upgrade_test {

class PyftpdPeer {
public:
    // Starts serving home; work holds the server's output and command log.
    PyftpdPeer(const std::filesystem::path& home, const std::filesystem::path& work) {
        const std::filesystem::path out = work / "pyftpd.out";
        pid_ = std::atoi(testsupport::commandOutput(std::string("/usr/bin/python3 ") + PYFTPD_SCRIPT + " " +
                                                    home.string() + " " + (work / "pyftpd.log").string() +
                                                    " normal > " + out.string() + " 2>&1 & echo $!")
                             .c_str());
        if (pid_ > 0) port_ = testsupport::announcedPort(out);
    }
    ~PyftpdPeer() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    PyftpdPeer(const PyftpdPeer&) = delete;
    PyftpdPeer& operator=(const PyftpdPeer&) = delete;

    // 0 when the server did not start.
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace upgrade_test
