// The FTP route against python3-pyftpdlib on loopback: what arrives, which marks go, and every way
// a server can fail a transfer (each keeps the marks and raises the server's alarm).
#include <gtest/gtest.h>

#include <csignal>

#include "am_csv_fixture.h"
#include "am_test_kit.h"
#include "net/ftp_client.h"
#include "testsupport/build_paths.h"
#include "testsupport/command.h"

using namespace amtest;

namespace {

// Archives slices from a Kit to a real FTP server process and compares three things: the files in
// the server's folder, the marks left on the history files, and the alarms and status of the two
// servers. FtpPeer starts the server in a chosen mode and learns its port; a test must see a port
// above 0 before it puts host() into kit.config, and must do that before makeBlock and cycle. The
// client's timeout is shared by the whole process, so tests that shorten it set it back to 30.
constexpr f64 kAmFtpHour = 3600.0 * get_ticks_per_second();

// pyftpd_archive.py serving home in a mode.
class FtpPeer {
public:
    // The archive folder has to exist before the server starts, as it is the remote path the
    // transfers use. If no port is learned, port_ stays 0 and the test stops at its ASSERT.
    FtpPeer(const fs::path& home, const fs::path& work, const std::string& mode) : log_(work / "ftp.log") {
        fs::create_directories(home / "archive");
        const fs::path out = work / "ftp.out";
        // The shell puts the server in the background and echoes its process id. The server's own
        // output goes to ftp.out, so the id is all that commandOutput reads.
        pid_ = std::atoi(testsupport::commandOutput(std::string("/usr/bin/python3 ") + PYFTPD_ARCHIVE_SCRIPT + " " +
                                                    home.string() + " " + log_.string() + " " + mode + " > " +
                                                    out.string() + " 2>&1 & echo $!")
                             .c_str());
        std::string line;
        // At most 10000 waits of 1 ms, about ten seconds. Without a process id the loop does not
        // run at all.
        for (int i = 0; pid_ > 0 && i < 10000 && line.find("PORT ") == std::string::npos; ++i) {
            usleep(1000);
            // Opened anew on each try, and only the first line is read, so the server must print
            // its port before anything else, error output included.
            std::ifstream in(out);
            // Only a whole line: the server may be half way through writing it.
            if (!std::getline(in, line) || in.eof()) line.clear();
        }
        // Skips the five characters of the keyword and its space: "PORT 40123" gives 40123.
        if (line.find("PORT ") != std::string::npos) port_ = std::stoi(line.substr(line.find("PORT ") + 5));
    }
    ~FtpPeer() {
        // The guard matters: kill with 0 or -1 would signal the test's own process group or every
        // process it may reach.
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::string log() const { return readHost(log_); }

private:
    fs::path log_;
    int pid_ = -1;
    int port_ = 0;
};

struct FtpCase {
    const char* name;
    const char* mode;
    std::string password;
    std::string remotePath;
    bool arrives;
};

class AmFtp : public ::testing::TestWithParam<FtpCase> {
protected:
    // The short timeout keeps the case of the server that never confirms from waiting out the
    // usual 30.
    void SetUp() override { net::ftpClientSetTimeout(2); }
    void TearDown() override { net::ftpClientSetTimeout(30); }
};

TEST_P(AmFtp, TransferOutcome) {
    const FtpCase& c = GetParam();
    Kit kit(true);
    FtpPeer peer(kit.root() / "server", kit.root(), c.mode);
    ASSERT_GT(peer.port(), 0);
    maintain_system_ticks(8);
    const f64 now = get_ticks();
    DRE_SLICE_T* a = kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", pattern(30000, 1), now - kAmFtpHour, kUsbAndFtp);
    DRE_SLICE_T* b = kit.addSlice("G1~19700101_A1B2C31E00000002.uhh", pattern(5000, 2), now - 1, kUsbAndFtp);
    kit.config.destination = 1;
    kit.config.server[0] = peer.host();
    // With the secondary unreachable, a file can only lose its FTP mark through the primary.
    kit.config.server[1] = "127.0.0.1:1";  // nothing listens
    kit.config.password[0] = c.password;
    kit.config.ftpRemotePath = c.remotePath;
    kit.makeBlock();
    // Captured around the cycle alone, for the password check below.
    testing::internal::CaptureStdout();
    kit.cycle();
    const std::string printed = testing::internal::GetCapturedStdout();

    for (const DRE_SLICE_T* s : {a, b}) {
        // Success takes the FTP mark only. The lock must be released whether the transfer worked
        // or not.
        EXPECT_EQ(kit.fileMarks(s), c.arrives ? kDreAttrUsb : kUsbAndFtp) << s->name();
        EXPECT_EQ(s->archiveLock, 0);
    }
    // The copy stops at the first file a server fails; whatever of it the server holds stays under
    // the temporary name, so no file there looks complete unless it is.
    const fs::path remote = kit.root() / "server" / "archive";
    for (const DRE_SLICE_T* s : {a, b}) {
        EXPECT_EQ(fs::exists(remote / s->name()), c.arrives) << s->name();
        if (c.arrives) EXPECT_EQ(readHost(remote / s->name()), kit.historyBytes(s)) << s->name();
    }
    for (const auto& e : fs::directory_iterator(remote))
        EXPECT_TRUE(c.arrives || e.path().extension() == ".part") << e.path().filename();
    // Exactly the two files: no .part may be left beside them after a success.
    if (c.arrives) EXPECT_EQ(std::distance(fs::directory_iterator(remote), fs::directory_iterator()), 2);
    // One alarm for the failed archive, though two files were waiting.
    EXPECT_EQ(kit.alarms[kAmAlarmFtpPrimary], c.arrives ? 0u : 1u);
    EXPECT_EQ(kit.live.primary, c.arrives ? AM_COMPLETE : AM_FAILED);
    // Most cases use the password "p", so there a single letter p anywhere in the captured output
    // fails this check.
    EXPECT_EQ(printed.find(c.password), std::string::npos) << "no password on the console";
    // FTP commands end at a line break, so a path sent unchecked would reach the server as a
    // second command, DELE x.
    if (c.remotePath.find('\n') != std::string::npos)
        EXPECT_EQ(peer.log().find("DELE"), std::string::npos) << "nothing with a line break is sent";
}

// The first two cases arrive, the others fail. The wrong password and the line break run against a
// normal server, so there the failure comes from the settings. The names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, AmFtp,
                         ::testing::Values(FtpCase{"normal", "normal", "p", "archive", true},
                                           FtpCase{"pasv_names_another_address", "pasv2", "p", "archive", true},
                                           FtpCase{"wrong_password", "normal", "secret-x", "archive", false},
                                           FtpCase{"dropped_after_some_bytes", "drop", "p", "archive", false},
                                           FtpCase{"refused_at_the_first_bytes", "refuse", "p", "archive", false},
                                           FtpCase{"session_lost_midway", "vanish", "p", "archive", false},
                                           FtpCase{"rename_refused", "norename", "p", "archive", false},
                                           FtpCase{"server_full", "full", "p", "archive", false},
                                           FtpCase{"no_completion_reply", "silent", "p", "archive", false},
                                           FtpCase{"line_break_in_the_path", "normal", "p", "archive\r\nDELE x",
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AmFtpServers, PrimaryDownSecondaryTakesTheFiles) {
    Kit kit(true);
    FtpPeer peer(kit.root() / "server", kit.root(), "normal");
    ASSERT_GT(peer.port(), 0);
    maintain_system_ticks(8);
    DRE_SLICE_T* a = kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", pattern(12000, 4), get_ticks() - 8, kUsbAndFtp);
    kit.config.destination = 1;
    // Refused at once, so the copy has to go on to the second server. Password and remote path are
    // the kit's defaults here.
    kit.config.server[0] = "127.0.0.1:1";
    kit.config.server[1] = peer.host();
    kit.makeBlock();
    kit.cycle();
    EXPECT_EQ(readHost(kit.root() / "server" / "archive" / a->name()), kit.historyBytes(a));
    // One server holding the file is enough to take the mark.
    EXPECT_EQ(kit.fileMarks(a), kDreAttrUsb);
    EXPECT_EQ(kit.alarms[kAmAlarmFtpPrimary], 1u);
    // An alarm that was not raised may be absent or stand at 0; count comes first because indexing
    // would add the entry.
    EXPECT_EQ(kit.alarms.count(kAmAlarmFtpSecondary) == 0 || kit.alarms[kAmAlarmFtpSecondary] == 0, true);
    EXPECT_EQ(kit.live.primary, AM_FAILED);
    EXPECT_EQ(kit.live.secondary, AM_COMPLETE);
}

// A failed archive leaves its file only under the temporary name, its mark kept; the next archive
// (here the first after a restart) sends the whole file, and only its own name is left.
TEST(AmFtpServers, TheNextArchiveReplacesAFailedFileByTheWholeOne) {
    net::ftpClientSetTimeout(2);
    // Outlives both rounds, so the second Kit finds the drive and the server folder as the failed
    // archive left them. The order of the modes therefore matters.
    testsupport::TempDir dir;
    const std::string name = "G1~19700101_A1B2C31E00000001.uhh";
    const fs::path remote = dir.path() / "server" / "archive";
    for (const char* mode : {"drop", "normal"}) {
        SCOPED_TRACE(mode);
        const bool normal = std::string(mode) == "normal";
        Kit kit(true, 64ull << 20, dir.path());
        // A work folder for each mode, so that the second peer cannot pick up the port line the
        // first one left in its ftp.out.
        fs::create_directories(dir.path() / mode);
        FtpPeer peer(dir.path() / "server", dir.path() / mode, mode);
        ASSERT_GT(peer.port(), 0);
        maintain_system_ticks(8);
        const f64 start = get_ticks() - kAmFtpHour;
        // The second round writes no new file: it lists the one already on the drive with the mark
        // it kept.
        DRE_SLICE_T* a =
            normal ? kit.listSlice(name, start, 0xFF) : kit.addSlice(name, pattern(30000, 5), start, kUsbAndFtp);
        kit.config.destination = 1;
        kit.config.server[0] = peer.host();
        kit.config.server[1] = "127.0.0.1:1";
        kit.makeBlock();
        kit.cycle();
        // A missing file also reads as empty, so the next check tells the two apart.
        EXPECT_EQ(readHost(remote / name), normal ? kit.historyBytes(a) : "");
        EXPECT_EQ(fs::exists(remote / name), normal);
        EXPECT_EQ(fs::exists(remote / (name + ".part")), !normal);
        EXPECT_EQ(kit.fileMarks(a), normal ? kDreAttrUsb : kUsbAndFtp);
        EXPECT_EQ(kit.live.primary, normal ? AM_COMPLETE : AM_FAILED);
    }
    net::ftpClientSetTimeout(30);
}

}  // namespace

// "File Format" "CSV": the CSV files of each history file take their final names on the server only
// once it confirmed them; a full server or a cut connection leaves the file's mark.
TEST(AmFtpCsv, CsvFilesTakeTheirFinalNameOnlyWhenTheServerHasThem) {
    net::ftpClientSetTimeout(2);
    for (const char* mode : {"normal", "full", "drop"}) {
        Kit kit(true);
        FtpPeer peer(kit.root() / "server", kit.root(), mode);
        ASSERT_GT(peer.port(), 0);
        maintain_system_ticks(8);
        csvtest::FileSpec spec;
        spec.points = {csvtest::analogue("Temp", 1)};
        spec.start = get_ticks() - kAmFtpHour;
        for (int k = 0; k < 400; ++k) spec.rows.push_back({k * 8.0, {{k * 0.5, 0, 4}}});
        const auto bytes = csvtest::buildFile(spec);
        DRE_SLICE_T* a = kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", std::string(bytes.begin(), bytes.end()),
                                      spec.start, kUsbAndFtp);
        kit.config.destination = 1;
        kit.config.fileFormat = 1;
        kit.config.server[0] = peer.host();
        kit.config.server[1] = "127.0.0.1:1";
        kit.makeBlock();
        kit.cycle();

        const bool normal = std::string(mode) == "normal";
        int finals = 0, csvs = 0;
        for (const auto& e : fs::directory_iterator(kit.root() / "server" / "archive")) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(e.path().extension(), ".csv") << mode << ": no binary copy";
            ++csvs;
            // CSV files carry their temporary state in the end time of the name, not in a .part
            // extension.
            finals += name.find("~E---") == std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(finals, normal ? 1 : 0) << mode;
        // Only the normal server has a fixed count: the 400 rows fit in one file. After a failure
        // there may be none or a temporary one.
        EXPECT_EQ(csvs, normal ? 1 : csvs) << mode << ": the temporary name is renamed";
        EXPECT_EQ(kit.fileMarks(a), normal ? kDreAttrUsb : kUsbAndFtp) << mode;
        EXPECT_EQ(kit.live.primary, normal ? AM_COMPLETE : AM_FAILED) << mode;
    }
    net::ftpClientSetTimeout(30);
}
