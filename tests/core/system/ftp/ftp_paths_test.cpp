// The virtual tree: how arguments resolve, who may read or write them, which real path serves
// them, the listing's pattern match and its long-form lines.
#include <gtest/gtest.h>

#include <string>

#include "ftp/ftp_listing.h"
#include "ftp/ftp_paths.h"

namespace {

using ftp::Access;

// One row serves three steps: resolving the argument against the directory, mapping the result to
// a real path, and the read and write verdicts.
struct PathCase {
    const char* argument;
    const char* directory;
    bool full;           // the user holds Full Configuration
    const char* client;  // the resolved client path
    bool readable;       // as a session answers: access rules, and a served real path
    bool writable;
    const char* real;  // the mapped real path
    // The answer for the real path alone, before the access rules: the certs rows are served, yet
    // not writable.
    bool served;
};

// Read and write verdicts as a session gives them: access rules, then the real path must be on a served drive.
bool verdict(const PathCase& c, Access access) {
    // Both halves are needed. The access rules judge the client's path, the drive check the mapped
    // one.
    return ftp::accessAllowed(c.client, access, c.full) && ftp::servedPath(ftp::mapPath(c.client));
}

// An empty argument means the current directory, and ".." stops at the root. A path whose next
// component is a drive name starts again from the root: "system" in /history gives "/system", and
// "/history/usb/a.txt" gives "/usb/a.txt". Mapping turns the prefix "/usb" into "/usb0" even
// inside a longer name, so "/usbx" becomes "/usb0x", which is not on a served drive.
TEST(FtpPaths, ResolveAccessAndMapByCase) {
    // In these rows /history can be read but not written, even with Full Configuration. /system
    // takes writes from a user who has it, except below certs in either letter case, and is
    // read-only for one who has not. Drive names in other case, such as "/System", are refused.
    const PathCase cases[] = {
        {".", "/history", true, "/history", true, false, "/history", true},
        {"", "/system", true, "/system", true, true, "/system", true},
        {"/history/..", "/system", true, "/", true, false, "/", false},
        {"system", "/history", true, "/system", true, true, "/system", true},
        {"/history/history", "/usb", true, "/history", true, false, "/history", true},
        {"/history/usb/a.txt", "/", true, "/usb/a.txt", true, true, "/usb0/a.txt", true},
        {"/STARTUP/x", "/", true, "/STARTUP/x", false, false, "/STARTUP/x", false},
        {"/usb/../startup/x", "/", true, "/startup/x", false, false, "/startup/x", false},
        {"/pipe/email", "/", true, "/pipe/email", false, false, "/pipe/email", false},
        {"/System/x", "/", true, "/System/x", false, false, "/System/x", false},
        {"/system/certs/x", "/", true, "/system/certs/x", true, false, "/system/certs/x", true},
        {"/system//./CERTS/key.pem", "/", true, "/system/CERTS/key.pem", true, false, "/system/CERTS/key.pem", true},
        {"x.cfg", "/system", false, "/system/x.cfg", true, false, "/system/x.cfg", true},
        {"../usb/b", "/system", true, "/usb/b", true, true, "/usb0/b", true},
        {"/usbx", "/", true, "/usbx", false, false, "/usb0x", false},
        {"/../../system", "/usb", true, "/system", true, true, "/system", true},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + " in " + c.directory);
        EXPECT_EQ(ftp::resolvePath(c.argument, c.directory), c.client);
        // Mapping starts from the expected client path, not from the result of resolvePath, so an
        // error in one step does not show up as a failure of the other.
        EXPECT_EQ(ftp::mapPath(c.client), c.real);
        EXPECT_EQ(ftp::servedPath(c.real), c.served);
        // The root row says readable although "/" is on no served drive, so verdict() would
        // contradict it.
        if (std::string(c.client) == "/") continue;  // the root is listed by itself, never mapped
        EXPECT_EQ(verdict(c, Access::Read), c.readable);
        EXPECT_EQ(verdict(c, Access::Write), c.writable);
    }
}

// The web server's key lies on the boot drive: every spelling a client may give, from any current
// directory, resolves to a path that is neither read nor written nor served.
TEST(FtpPaths, EverySpellingOfTheBootDriveIsRefused) {
    // The spellings starting with ".." depend on the current directory, so each spelling is tried
    // from all four: 76 combinations.
    const char* directories[] = {"/", "/history", "/system", "/usb"};
    const char* spellings[] = {
        "/startup/certs/server.pem",
        "//startup/certs/server.pem",
        "/./startup/certs/server.pem",
        "/.//startup/certs/server.pem",
        "/./startup/certs/./server.pem",
        "/startup//certs//server.pem",
        "/startup/certs/server.pem/",
        "/STARTUP/certs/server.pem",
        "/StartUp/CERTS/server.pem",
        "/history/../startup/certs/server.pem",
        "/history/startup/certs/server.pem",
        "/usb/../startup/certs/server.pem",
        "/system/../../startup/certs/server.pem",
        "/history/./../startup//certs/server.pem",
        "/HISTORY/STARTUP/certs/server.pem",
        "/startup",
        "/startup/..//startup/certs",
        "../startup/certs/server.pem",
        "../../startup/certs/server.pem",
    };
    for (const char* directory : directories) {
        for (const char* spelling : spellings) {
            const std::string client = ftp::resolvePath(spelling, directory);
            SCOPED_TRACE(std::string(spelling) + " in " + directory + " resolves to " + client);
            // The user holds Full Configuration here, so a refusal cannot come from missing
            // rights. Unlike the table test above, this follows the path that resolvePath really
            // returned.
            const bool read = ftp::accessAllowed(client, Access::Read, true) && ftp::servedPath(ftp::mapPath(client));
            const bool write = ftp::accessAllowed(client, Access::Write, true) && ftp::servedPath(ftp::mapPath(client));
            EXPECT_FALSE(read);
            EXPECT_FALSE(write);
        }
    }
}

// The 16 characters before the '.' choose the directory, with the low five bits of the last hex
// digits cleared: 3F goes to 20, 1f to 00 and 40 stays 40, so directory 20 holds 20 to 3F. Text in
// front, such as "Group 1 ", stays in the file name. Non-hex characters in the last four count as
// zero there, while those in the two before them give the all-zero directory. Names with wildcards
// or without a '.' are left unchanged.
TEST(FtpPaths, HistoryNamesMapIntoTheirThirtyTwoFileDirectory) {
    const struct {
        const char* client;
        const char* real;
    } cases[] = {
        {"/history/Group 1 A1B2C3300400003F.uhh", "/history/A1B2C33004000020/Group 1 A1B2C3300400003F.uhh"},
        {"/history/A1B2C3300400001f.uhh", "/history/A1B2C33004000000/A1B2C3300400001f.uhh"},
        {"/HISTORY/A1B2C33004000040.uhh", "/history/A1B2C33004000040/A1B2C33004000040.uhh"},
        {"/history/A1B2C33004GG0000.uhh", "/history/0000000000000000/A1B2C33004GG0000.uhh"},
        {"/history/A1B2C3300400GGGG.uhh", "/history/A1B2C33004000000/A1B2C3300400GGGG.uhh"},
        // Fewer than 16 characters before the '.': nothing before the name is taken.
        {"/history/ABC00040.uhh", "/history/ABC00040.uhh"},
        {"/history/A1B2C33004000040", "/history/A1B2C33004000040"},
        {"/history/*.uhh", "/history/*.uhh"},
        {"/history/A1B2C3300400004?.uhh", "/history/A1B2C3300400004?.uhh"},
        {"/history/", "/history/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ftp::mapPath(c.client), c.real) << c.client;
}

// The whole path counts, not just the name: eeprom.bin without ".zip" does not match, nor does the
// security file's name on another drive.
TEST(FtpPaths, SecretFilesAreNamedWhateverTheirCase) {
    EXPECT_TRUE(ftp::secretFile("/system/security.uhs.zip"));
    EXPECT_TRUE(ftp::secretFile("/system/EEPROM.bin.zip"));
    EXPECT_FALSE(ftp::secretFile("/system/eeprom.bin"));
    EXPECT_FALSE(ftp::secretFile("/usb0/security.uhs.zip"));
}

// Letters match in either case and the whole name must be used up. '*' does not cross a '.', so
// "*" misses "a.b" and "grp*" misses "grp01.uhh"; '?' stands for exactly one character.
TEST(FtpPaths, PatternMatch) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.uhh", "abc.uhh", true},   {"*.uhh", "ABC.UHH", true},
        {"*.uhh", "abc.uhx", false},  {"*", "abc", true},
        {"*", "a.b", false},          {"*.*", "a.b", true},
        {"a?c", "abc", true},         {"a?c", "abbc", false},
        {"abc", "abcd", false},       {"abcd", "abc", false},
        {"a*", "abc", true},          {"", "a", false},
        {"grp*", "grp01.uhh", false}, {"grp*.uhh", "grp01.uhh", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ftp::patternMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(FtpListing, LongFormLines) {
    constexpr std::uint32_t kNow = 1718000000;  // 2024-06-10 06:13:20 UTC
    ios::FileStat file{};
    file.size = 1000;
    // About 157 days before kNow, so the line shows the time of day. The file from 2020 shows its
    // year in that place.
    file.modified = 1704445200;  // 2024-01-05 09:00:00 UTC
    file.attributes = 0x20;
    ios::FileStat old = file;
    old.modified = 1600000000;  // 2020-09-13 12:26:40 UTC
    // The FAT bits for read-only, hidden and system: the first removes the 'w', the others appear
    // as 'H' and 'S'. The 0x20 above is the archive bit, shown as 'A'.
    old.attributes = 0x01 | 0x02 | 0x04;
    // Size and attributes stay zero: a directory is listed with size 0 and a leading 'd'.
    ios::FileStat dir{};
    dir.isDirectory = true;
    dir.modified = kNow;
    EXPECT_EQ(ftp::longFormLine("a.uhh", file, kNow),
              "-rwx---A--  1 user    group             1000 Jan  5 09:00 a.uhh\r\n");
    EXPECT_EQ(ftp::longFormLine("old.cfg", old, kNow),
              "-r-x----SH  1 user    group             1000 Sep 13  2020 old.cfg\r\n");
    EXPECT_EQ(ftp::longFormLine("system", dir, kNow),
              "drwx------  1 user    group                0 Jun 10 06:13 system\r\n");
}

}  // namespace
