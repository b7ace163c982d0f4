// The server on the real clock driven by real clients from Debian on 127.0.0.1: Python's ftplib
// (passive and PORT) and lftp.
#include <filesystem>
#include <fstream>
#include <string>

#include "ftp_fixture.h"
#include "testsupport/build_paths.h"
#include "testsupport/command.h"

namespace {

namespace fs = std::filesystem;

class FtpPeerTest : public ftptest::FtpServerTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The clients are separate processes that run in host time, so the manual clock would not do.
    FtpPeerTest() : FtpServerTest(false) {}
    void SetUp() override {
        FtpServerTest::SetUp();
        // The directory the server maps the history name to: 3F with its low five bits cleared is
        // 20. The client asks for the name directly under /history.
        fs::create_directories(dir_.path() / "history" / "A1B2C33004000020");
        // Each run of 256 bytes holds every byte value, CR, LF and zero included, and the next run
        // is shifted by one. Line-end conversion or a repeated or swapped block would therefore
        // change the data.
        for (int i = 0; i < 100000; ++i) history_.push_back(static_cast<char>(i * 13 + i / 256));
        writeFile("history", "A1B2C33004000020/" + kHistoryName, history_);
        // The web server's key on the boot drive: no client path reaches it.
        fs::create_directories(dir_.path() / "startup" / "certs");
        writeFile("startup", "certs/server.pem", "PRIVATE KEY");
    }
    const std::string kHistoryName = "A1B2C3300400003F.uhh";
    std::string history_;
};

TEST_P(FtpPeerTest, FtplibWalksTheTree) {
    const fs::path copy = dir_.path() / "copy.uhh";
    const std::string out =
        testsupport::commandOutput(std::string("/usr/bin/python3 ") + FTPLIB_SCRIPT + " " + std::to_string(port_) +
                                   " " + kHistoryName + " " + copy.string() + " " + GetParam() + " 2>&1; echo exit=$?");
    EXPECT_NE(out.find("0 failed\nexit=0"), std::string::npos) << out;
    // The copy's path is absolute, so the empty device name has no effect on where it is read.
    EXPECT_EQ(readFile("", copy.string()), history_);  // byte for byte as the drive holds it
    EXPECT_EQ(readFile("system", "up.cfg").size(), 9000u);
}
INSTANTIATE_TEST_SUITE_P(Modes, FtpPeerTest, ::testing::Values("passive", "port"));

using FtpLftpTest = FtpPeerTest;
// TEST_F runs this once, outside the passive and port parameters, so nothing it uses may call
// GetParam().
TEST_F(FtpLftpTest, LftpFetchesHistoryAndStoresOnTheStick) {
    const fs::path copy = dir_.path() / "lftp.uhh";
    const fs::path upload = dir_.path() / "upload.bin";
    std::ofstream(upload, std::ios::binary) << std::string(30000, 'u');
    // The script is passed to the shell between single quotes, so it must not contain one. The
    // retry and timeout settings keep a stuck transfer from hanging the test.
    const std::string script =
        "set net:max-retries 1; set net:timeout 20; set ftp:passive-mode on; "
        "open -u alice,pa -p " +
        std::to_string(port_) + " 127.0.0.1; nlist /; get /history/" + kHistoryName + " -o " + copy.string() +
        "; put " + upload.string() + " -o /usb/l.bin; nlist /usb; quote SITE x";
    const std::string out = testsupport::commandOutput("/usr/bin/lftp -c '" + script + "' 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    // Three consecutive lines: the boot drive does not appear between them.
    EXPECT_NE(out.find("history\nsystem\nusb\n"), std::string::npos) << out;
    EXPECT_NE(out.find("l.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("500 Command not recognized"), std::string::npos) << out;
    EXPECT_EQ(readFile("", copy.string()), history_);
    EXPECT_EQ(readFile("usb0", "l.bin"), std::string(30000, 'u'));
}

}  // namespace
