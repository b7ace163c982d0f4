// The real instrument's FTP server with Python's ftplib: a new instrument is locked down and turns
// every client away; once the Engineer is claimed, a user with a remote password and Remote
// Connection Enable logs in and sees the three roots.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::qmMaster;

std::vector<std::string> ftpClientArgs(int port, const std::string& user, const std::string& password) {
    return {FTP_CLIENT_SCRIPT, std::to_string(port), user, password};
}

apptest::MasterReply finished(apptest::ChildProcess& client) {
    apptest::MasterReply reply;
    reply.out = client.readAll();
    reply.code = client.wait();
    return reply;
}

apptest::MasterReply ftpClient(int port, const std::string& user, const std::string& password) {
    apptest::ChildProcess client("/usr/bin/python3", ftpClientArgs(port, user, password));
    return finished(client);
}

TEST(FtpServerProcess, LockedDownUntilClaimedThenServesRemoteUsers) {
    const int ftp = apptest::freeLoopbackPort();
    ASSERT_NE(ftp, 0);
    apptest::RunningInstrument q("ftp = " + std::to_string(ftp) + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    EXPECT_NE(q.startOutput().find("FTP server listening on port " + std::to_string(ftp) + "\n"), std::string::npos)
        << q.startOutput();

    const auto locked = ftpClient(ftp, "Engineer", "");
    EXPECT_EQ(locked.code, 1);
    EXPECT_EQ(locked.out, "421 Session limit reached, closing control connection\n");

    ASSERT_EQ(qmMaster({"claim", port, "secret42"}).code, 0);
    // Claimed, but the Engineer has no remote access yet.
    const auto noRemote = ftpClient(ftp, "Engineer", "secret42");
    EXPECT_EQ(noRemote.code, 1);
    EXPECT_NE(noRemote.out.find("220 "), std::string::npos) << noRemote.out;
    EXPECT_NE(noRemote.out.find("530 "), std::string::npos) << noRemote.out;

    const auto staged = qmMaster({"remote", port, "secret42", "4", "ftp42"});
    ASSERT_EQ(staged.code, 0) << staged.out;
    const auto served = ftpClient(ftp, "Engineer", "ftp42");
    EXPECT_EQ(served.code, 0) << served.out;
    EXPECT_NE(served.out.find("\n230 "), std::string::npos) << served.out;
    EXPECT_NE(served.out.find("history system usb\n"), std::string::npos) << served.out;
    EXPECT_EQ(ftpClient(ftp, "Engineer", "wrong").code, 1);
}

}  // namespace

// A user made by the PC tool, with a remote password, logs in over FTP and, with the other password,
// over Modbus; across two restarts on the same state both logins hold. A PC that tries the FTP
// login all through each start is told to come back later (421) until the user table is loaded,
// never that the login failed, and is then let in.
TEST(FtpServerProcess, ARemoteUserLogsInAgainAfterTwoRestarts) {
    const int ftp = apptest::freeLoopbackPort();
    ASSERT_NE(ftp, 0);
    apptest::RunningInstrument q("ftp = " + std::to_string(ftp) + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, "secret42"}).code, 0);
    ASSERT_EQ(qmMaster({"webuser", port, "secret42", "5", "Fred", "local5"}).code, 0);
    ASSERT_EQ(qmMaster({"remote", port, "secret42", "5", "ftp5"}).code, 0);
    const auto logins = [&](const std::string& when) {
        const auto served = ftpClient(ftp, "Fred", "ftp5");
        EXPECT_EQ(served.code, 0) << when << "\n" << served.out;
        EXPECT_NE(served.out.find("\n230 "), std::string::npos) << when << "\n" << served.out;
        EXPECT_NE(served.out.find("history system usb\n"), std::string::npos) << when << "\n" << served.out;
        EXPECT_EQ(ftpClient(ftp, "Fred", "local5").code, 1) << when;  // the local password is not the FTP one
        EXPECT_EQ(qmMaster({"login", q.portText(), "Fred", "local5"}).out, "1") << when;
    };
    logins("before the restarts");
    for (int restart = 1; restart <= 2; ++restart) {
        const std::string when = "restart " + std::to_string(restart);
        EXPECT_EQ(q.stop(SIGTERM), 0);
        std::vector<std::string> args = ftpClientArgs(ftp, "Fred", "ftp5");
        args.push_back("300");
        apptest::ChildProcess early("/usr/bin/python3", args);
        ASSERT_TRUE(q.restart()) << q.startOutput();
        const apptest::MasterReply tried = finished(early);
        EXPECT_EQ(tried.code, 0) << when << "\n" << tried.out;
        EXPECT_EQ(tried.out.find("530 "), std::string::npos) << when << "\n" << tried.out;
        EXPECT_NE(tried.out.find("\n230 User logged in\n"), std::string::npos) << when << "\n" << tried.out;
        ASSERT_NE(q.startOutput().find("FTP server listening on port " + std::to_string(ftp) + "\n"), std::string::npos)
            << q.startOutput();
        logins("after " + when);
    }
}

// An upload a small USB stick has no room for: 452 (insufficient storage, a state the client may
// try again in), and neither the upload nor its temporary file is left on the stick; one that fits
// is stored.
TEST(FtpServerProcess, AnUploadTheDriveHasNoRoomForAnswers452AndLeavesNothing) {
    const int ftp = apptest::freeLoopbackPort();
    ASSERT_NE(ftp, 0);
    apptest::RunningInstrument q("ftp = " + std::to_string(ftp) + "\n[usb]\nsize_mb = 1\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, "secret42"}).code, 0);
    ASSERT_EQ(qmMaster({"remote", port, "secret42", "4", "ftp42"}).code, 0);
    const auto upload = [&](const char* name, int bytes) {
        std::vector<std::string> args = ftpClientArgs(ftp, "Engineer", "ftp42");
        args.insert(args.end(), {"store", "/usb", name, std::to_string(bytes)});
        apptest::ChildProcess client("/usr/bin/python3", args);
        return finished(client).out;
    };
    EXPECT_EQ(upload("big.bin", 1100 * 1024), "452 Insufficient storage space\n\n");
    EXPECT_EQ(upload("small.bin", 1000), "226 Transfer complete\nsmall.bin\n");
}
