// File copies and MD5 checks on a simulated board's drives, and copies from a real FTP server
// (python3-pyftpdlib on a loopback port).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <csignal>
#include "filecopy/file_copy.h"
#include "kernel/clock.h"
#include "net/ftp_client.h"
#include "testsupport/build_paths.h"
#include "testsupport/command.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

namespace fs = std::filesystem;

// MD5 of "hello world\n".
constexpr const char* kHelloMd5 = "6F5902AC237024BDD0C176CB93063DC4";

// Each drive is a folder under dir_, and write() and read() go straight to the host files, past
// the board's own drive layer. A test can therefore prepare and inspect files independently of the
// copy code, which sees the same files under names such as "/usb0/hello.txt". By default the board
// starts its own clock; realClock_ hands the clock to the fixture instead.
class FileCopy : public ::testing::Test {
protected:
    explicit FileCopy(bool realClock = false) : realClock_(realClock) {}
    void SetUp() override {
        // The fixture starts the real clock before the board exists and tells the board not to
        // start one of its own, so there is a single clock per test.
        if (realClock_) kernel::clockStart(kernel::ClockMode::Real);
        testboard::Options options;
        options.startClock = !realClock_;
        board_ = std::make_unique<testboard::TestBoard>(dir_.str(), options);
        ASSERT_TRUE(board_->ok()) << board_->error();
    }
    void TearDown() override {
        // The reverse of SetUp: the board goes first, while the clock it was built on still runs.
        board_.reset();
        if (realClock_) kernel::clockShutdown();
    }
    // host("usb0", "hello.txt") is dir_/usb0/hello.txt, the file the board calls
    // "/usb0/hello.txt".
    fs::path host(const std::string& device, const std::string& name) const { return dir_.path() / device / name; }
    void write(const std::string& device, const std::string& name, const std::string& bytes) const {
        std::ofstream(host(device, name), std::ios::binary) << bytes;
    }
    std::string read(const std::string& device, const std::string& name) const {
        std::ifstream in(host(device, name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs the copy in a kernel task (it pauses between pieces).
    int inTask(const std::function<int()>& copy) {
        // Neither 0 nor 1, the two answers the copy tests expect, so a copy that never ran fails
        // its check.
        int result = -1;
        if (!realClock_) {
            EXPECT_TRUE(board_->runInTask([&] { result = copy(); }));
            return result;
        }
        // The task writes to result and calls copy through references into this frame, so the
        // function must not return until the task is gone. The wait polls once a millisecond of
        // host time.
        const TASK_ID t = testsupport::spawnTask([&] { result = copy(); }, "tCopy");
        while (!taskIsGone(t)) usleep(1000);
        return result;
    }

    bool realClock_;
    testsupport::TempDir dir_;
    // Declared after dir_, so it would be destroyed before the directory its drives live in, even
    // without the reset in TearDown.
    std::unique_ptr<testboard::TestBoard> board_;
};

TEST_F(FileCopy, FioReadGathersTheCountOrStopsAtTheEnd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Both writes are in the pipe before the first read. The request for 6 takes "abcd" and "ef",
    // leaving "gh" for the next one.
    ASSERT_EQ(::write(p[1], "abcd", 4), 4);
    ASSERT_EQ(::write(p[1], "efgh", 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(qm_fioRead(p[0], buffer, 6), 6);  // gathered across two writes
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    // With the write end closed, the pipe reports its end after the two remaining bytes; left
    // open, a request for 10 could wait forever.
    close(p[1]);
    EXPECT_EQ(qm_fioRead(p[0], buffer, 10), 2);  // the end came first
    close(p[0]);
    // The descriptor itself is closed now, so this is an error, told apart from the short count
    // that an early end gives.
    EXPECT_EQ(qm_fioRead(p[0], buffer, 10), -1);
}

TEST_F(FileCopy, Md5ChecksByCase) {
    write("usb0", "hello.txt", "hello world\n");
    std::string big;
    for (int i = 0; i < 12000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    write("usb0", "big.txt", big);
    const struct {
        const char* path;
        std::string expected;
        int result;
    } cases[] = {
        {"/usb0/hello.txt", kHelloMd5, 1},
        {"/usb0/hello.txt", "6f5902ac237024bdd0c176cb93063dc4", 0},    // lower case never matches
        {"/usb0/hello.txt", std::string(kHelloMd5) + "01234567", 1},   // only 32 characters count
        {"/usb0/hello.txt", std::string(kHelloMd5).substr(0, 31), 0},  // a shorter text never matches
        {"/usb0/hello.txt", "", 0},
        {"/usb0/none.txt", kHelloMd5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkMd5(c.path, c.expected.c_str()), c.result) << c.path << " " << c.expected;
    // Read in many pieces to its end.
    std::string digest = testsupport::commandOutput("md5sum " + host("usb0", "big.txt").string()).substr(0, 32);
    // md5sum prints lower case, which checkMd5 does not match, as the table above shows. The cast
    // to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(checkMd5("/usb0/big.txt", digest.c_str()), 1) << digest;
    EXPECT_EQ(checkFileMd5("/usb0/hello.txt"), 0);  // no side file
    // The side file has md5sum's own layout, digest, two spaces and name. The text after the 32nd
    // character does not disturb the match.
    write("usb0", "hello.txt.md5", std::string(kHelloMd5) + "  hello.txt\n");
    EXPECT_EQ(checkFileMd5("/usb0/hello.txt"), 1);
}

TEST_F(FileCopy, Md5CopyKeepsOrReplacesTheDestination) {
    write("system", "kept.bin", "old");
    // Overwrite 0 and a destination: nothing read, not even the missing source.
    EXPECT_EQ(copyFileMd5("/usb0/missing", "/system/kept.bin", 0), 1);
    write("usb0", "hello.txt", "hello world\n");
    write("usb0", "hello.txt.md5", "00000000000000000000000000000000\n");
    // Overwriting is allowed here, but the side file's digest does not match the source, so the
    // answer is 0 and the next check finds "old" still in place.
    EXPECT_EQ(copyFileMd5("/usb0/hello.txt", "/system/kept.bin", 1), 0);
    EXPECT_EQ(read("system", "kept.bin"), "old");
    write("usb0", "hello.txt.md5", std::string(kHelloMd5) + "\n");
    EXPECT_EQ(copyFileMd5("/usb0/hello.txt", "/system/kept.bin", 1), 1);
    EXPECT_EQ(read("system", "kept.bin"), "hello world\n");
    EXPECT_FALSE(fs::exists(host("system", "kept.bin.md5")));  // the side file is not copied
}

TEST_F(FileCopy, LocalCopyLeavesNoPartialDestination) {
    std::string bytes(20000, 'z');
    write("usb0", "pkg.tgz", bytes);
    EXPECT_EQ(inTask([] { return copyLocalFile("/usb0/pkg.tgz", "/startup/pkg.tgz"); }), 1);
    EXPECT_EQ(read("startup", "pkg.tgz"), bytes);
    write("startup", "old.tgz", "old");
    // A failed copy onto an existing file must keep its contents, while the same failure with a
    // new name must not create the file.
    EXPECT_EQ(inTask([] { return copyLocalFile("/usb0/missing.tgz", "/startup/old.tgz"); }), 0);
    EXPECT_EQ(read("startup", "old.tgz"), "old");
    EXPECT_EQ(inTask([] { return copyLocalFile("/usb0/missing.tgz", "/startup/new.tgz"); }), 0);
    EXPECT_FALSE(fs::exists(host("startup", "new.tgz")));
    // Exactly pkg.tgz and old.tgz remain. A leftover under any other name, such as a temporary
    // file, would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "startup"), fs::directory_iterator{}), 2);
}

// Copies from python3-pyftpdlib on a loopback port, on the real clock.
class RemoteCopy : public FileCopy, public ::testing::WithParamInterface<const char*> {
protected:
    // The FTP server is a separate process that runs in host time, so the kernel has to keep real
    // time as well.
    RemoteCopy() : FileCopy(true) {}
    void SetUp() override {
        FileCopy::SetUp();
        fs::create_directories(served_ / "pkg");
        std::ofstream(served_ / "pkg" / "upgrade.tgz", std::ios::binary) << payload_;
        // In the background; its pid, and its port once it prints it.
        const fs::path out = dir_.path() / "server.out";
        // The shell starts the server in the background and echoes its pid, which atoi reads. The
        // server's output goes to server.out, where announcedPort looks for the port. GetParam()
        // passes the mode: "normal", "drop" or "refuse".
        pid_ = std::atoi(testsupport::commandOutput(std::string("/usr/bin/python3 ") + PYFTPD_SCRIPT + " " +
                                                    served_.string() + " " + log_.string() + " " + GetParam() + " > " +
                                                    out.string() + " 2>&1 & echo $!")
                             .c_str());
        // atoi gives 0 when the shell printed no number, so a start without a pid stops here.
        ASSERT_GT(pid_, 0);
        const int port = testsupport::announcedPort(out);
        ASSERT_GT(port, 0) << "python3-pyftpdlib did not start";
        host_ = "127.0.0.1:" + std::to_string(port);
        // The copy call takes no user or password; they come from this identity, which has to be
        // set before the first copy.
        ASSERT_EQ(remCurIdSet("u", "p"), 0);
        net::ftpClientSetTimeout(10);
    }
    void TearDown() override {
        // The test for a positive pid matters: kill() with 0 signals the whole process group of
        // the test, and with -1 every process it may signal.
        if (pid_ > 0) kill(pid_, SIGTERM);
        FileCopy::TearDown();
    }
    std::string commandsSeen() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int copy(const std::string& remote, const std::string& local) {
        // The lambda borrows the strings by reference and passes their c_str() pointers, which
        // stay valid because inTask returns only once the task has ended.
        return inTask([&] { return copyFileFromRemote(host_.c_str(), remote.c_str(), local.c_str()); });
    }

    // 50003 bytes with a distinct tail, so a copy that lost its last piece would not compare
    // equal.
    std::string payload_ = std::string(50000, 'q') + "end";
    fs::path served_ = dir_.path() / "served";
    fs::path log_ = dir_.path() / "commands.log";
    // Stays -1 until the server is started, which keeps TearDown from signalling anything if SetUp
    // stops early.
    int pid_ = -1;
    std::string host_;
};

using RemoteCopyNormal = RemoteCopy;
TEST_P(RemoteCopyNormal, FetchesTheFileAndNeverPrintsThePassword) {
    ASSERT_EQ(remCurIdSet("u", "p"), 0);
    // Capturing starts before both copies, so the console text checked below covers the successful
    // fetch and the failed one.
    testing::internal::CaptureStdout();
    EXPECT_EQ(copy("/pkg/upgrade.tgz", "/startup/upgrade.tgz"), 1);
    EXPECT_EQ(read("startup", "upgrade.tgz"), payload_);
    EXPECT_EQ(copy("/pkg/none.tgz", "/startup/none.tgz"), 0);
    EXPECT_FALSE(fs::exists(host("startup", "none.tgz")));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("ERROR Can't open 127.0.0.1"), std::string::npos) << console;
    // The console names the user but shows asterisks where the password would be.
    EXPECT_NE(console.find("u:****"), std::string::npos) << console;
    EXPECT_NE(commandsSeen().find("RETR upgrade.tgz"), std::string::npos) << commandsSeen();
    // Refused before any connection: no '/', too long, line breaks in the path or the identity.
    const std::string before = commandsSeen();
    EXPECT_EQ(copy("upgrade.tgz", "/startup/a"), 0);
    EXPECT_EQ(copy("/pkg/" + std::string(150, 'x'), "/startup/a"), 0);
    // Sent as it stands, the CR LF would end the RETR line and make "DELE x" a command of its own.
    EXPECT_EQ(copy("/pkg/upgrade.tgz\r\nDELE x", "/startup/a"), 0);
    // Setting an identity with a line break succeeds; it is the copy that refuses it.
    ASSERT_EQ(remCurIdSet("u", "p\nSITE x"), 0);
    EXPECT_EQ(copy("/pkg/upgrade.tgz", "/startup/a"), 0);
    // An unchanged command log shows that none of the four refused copies got as far as sending a
    // command.
    EXPECT_EQ(commandsSeen(), before);
    EXPECT_FALSE(fs::exists(host("startup", "a")));
}
// The alias gives these tests a suite name of their own, so the same fixture can run here with
// "normal" and below with the failing modes.
INSTANTIATE_TEST_SUITE_P(Pyftpdlib, RemoteCopyNormal, ::testing::Values("normal"));

using RemoteCopyFailing = RemoteCopy;
TEST_P(RemoteCopyFailing, LeavesTheOldFileWhole) {
    write("startup", "upgrade.tgz", "old package");
    EXPECT_EQ(copy("/pkg/upgrade.tgz", "/startup/upgrade.tgz"), 0);
    EXPECT_EQ(read("startup", "upgrade.tgz"), "old package");
    // Only the old package is left: the failed transfer has left no second file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "startup"), fs::directory_iterator{}), 1);
}
INSTANTIATE_TEST_SUITE_P(Pyftpdlib, RemoteCopyFailing, ::testing::Values("drop", "refuse"));

}  // namespace
