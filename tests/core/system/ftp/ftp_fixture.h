#pragma once
// The FTP server on a loopback port of a simulated board (/startup, /system, /usb0 and a /history
// folder), with three remote users: "alice" (Full Configuration, password "pa"), "bob" (without,
// "pb") and "open" (no remote password), and a plain-socket client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace ftptest {

class Client {
public:
    // manual: the kernel clock is advanced a tick at a time while a reply is awaited. source: the
    // loopback address the client connects from (127.0.0.1 when none).
    Client(int port, bool manual, const char* source = nullptr);
    ~Client();
    bool connected() const { return fd_ >= 0; }
    // The next whole reply, its lines joined by "\n" without CR LF; "" when the connection ended.
    std::string reply();
    // Sends the line and answers the reply.
    std::string command(const std::string& line);
    void send(const std::string& line);
    std::string login(const std::string& user, const std::string& password);
    // PASV, then a data connection to the port it names (-1 when none).
    int passiveData();
    // Everything until the peer closes the data connection.
    std::string readAll(int data);
    int fd() const { return fd_; }

private:
    bool pump();
    std::string line();
    int fd_ = -1;
    bool manual_;
    std::string pending_;
};

class FtpServerTest : public ::testing::Test {
protected:
    explicit FtpServerTest(bool manual = true) : manual_(manual) {}
    void SetUp() override;
    void TearDown() override;
    std::string hostPath(const std::string& device, const std::string& name) const;
    void writeFile(const std::string& device, const std::string& name, const std::string& bytes) const;
    std::string readFile(const std::string& device, const std::string& name) const;
    std::unique_ptr<Client> client() { return std::make_unique<Client>(port_, manual_); }

    bool manual_;
    int port_ = 0;
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

}  // namespace ftptest
