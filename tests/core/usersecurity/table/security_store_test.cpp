// The two stored copies and the start-up chain.
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "access/security_services.h"
#include "base/power_gate.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "nvmem/security_area.h"
#include "nvmem/volume_file.h"
#include "security_fixture.h"
#include "testsupport/command.h"
#include "usertable/security_copies.h"
#include "usertable/security_startup.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

namespace {

using testsupport::commandOutput;

using SecurityStore = SecurityTest;

// The table a copy's text gives.
UserSecurityTable parsed(const std::optional<std::string>& text) {
    static UserSecurityTable table;
    std::memset(&table, 0, sizeof table);
    EXPECT_TRUE(text.has_value());
    const i32 kept = SecurityTest::revision;
    EXPECT_EQ(parseSecurityStream(&table, text.value_or(""), false), 0);
    SecurityTest::revision = kept;
    return table;
}

void set_length_word(u32 length) {
    const u8 word[4] = {static_cast<u8>(length >> 24), static_cast<u8>(length >> 16), static_cast<u8>(length >> 8),
                        static_cast<u8>(length)};
    ASSERT_EQ(sysWriteSecurity(word, 0, 4, 0), 0);
}

void wipe_nvram() { sysWriteSecurity(nullptr, 0, 0, 1); }

// A text as a gzip file holds it, written here rather than by the saver under test.
std::vector<u8> gzipped(std::string text) {
    std::vector<u8> gz(text.size() + 64);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = gz.data();
    z.avail_out = static_cast<uInt>(gz.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(z.total_out);
    deflateEnd(&z);
    return gz;
}

TEST_F(SecurityStore, BothCopiesHoldTheTextAndTheFileIsPlainGzip) {
    UserSecurityTable& t = security_table();
    std::strcpy(t.users[4].password, "abc");
    ASSERT_EQ(saveSecurityToNvram(t), 0);
    ASSERT_EQ(saveSecurityToFile(t), 0);
    const std::string text = writeSecurityStream(t);
    EXPECT_EQ(usersecurity::read_nvram_text(), text);
    EXPECT_EQ(usersecurity::read_file_text(), text);
    // Any gzip reader opens the file; the battery-backed copy is a zlib stream behind its length.
    EXPECT_EQ(commandOutput("zcat '" + systemPath("security.uhs.zip") + "'"), text);
    const u8* word = sysReadSecurity(0);
    const u32 length = (u32{word[0]} << 24) | (u32{word[1]} << 16) | (u32{word[2]} << 8) | word[3];
    std::string inflated(text.size() + 10, '\0');
    uLongf n = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &n, sysReadSecurity(4), length), Z_OK);
    EXPECT_EQ(inflated.substr(0, n), text);
    EXPECT_FALSE(std::filesystem::exists(systemPath("security.uhs.zip.tmp")));
}

TEST_F(SecurityStore, LengthWordBoundAndDamagedCopies) {
    ASSERT_EQ(saveSecurityToNvram(security_table()), 0);
    EXPECT_EQ(validateSecurityNvram(), 0);
    set_length_word(SECURITY_NVRAM_ROOM);
    EXPECT_EQ(validateSecurityNvram(), 1);
    set_length_word(SECURITY_NVRAM_ROOM - 1);  // in range: the stream ends before the bytes do
    EXPECT_EQ(validateSecurityNvram(), 0);
    set_length_word(40);  // a cut stream
    EXPECT_EQ(validateSecurityNvram(), 1);
    set_length_word(0xFFFFFFFF);
    EXPECT_EQ(validateSecurityNvram(), 1);
    wipe_nvram();
    EXPECT_EQ(validateSecurityNvram(), 1);
    // A text that inflates to 524,288 bytes or more is refused.
    std::string huge = writeSecurityStream(security_table());
    huge.insert(huge.find("[2]"), std::string(SECURITY_TEXT_MAX, '\n'));
    EXPECT_EQ(usersecurity::store_nvram_text(huge), 0);
    EXPECT_EQ(validateSecurityNvram(), 1);
    // Garbage or a missing file.
    EXPECT_EQ(validateSecurityFile(), 1);
    ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, {1, 2, 3, 4}));
    EXPECT_EQ(validateSecurityFile(), 1);
}

// The stream's own check, at its end, tells a damaged copy from a whole one: a bit lost there
// refuses the copy, though every byte of its text still inflates.
TEST_F(SecurityStore, ACopyWhoseStreamCheckFailsIsRefused) {
    ASSERT_EQ(saveSecurityToNvram(security_table()), 0);
    const u8* word = sysReadSecurity(0);
    const u32 length = (u32{word[0]} << 24) | (u32{word[1]} << 16) | (u32{word[2]} << 8) | word[3];
    const u8 last = static_cast<u8>(sysReadSecurity(4)[length - 1] ^ 0x01);
    ASSERT_EQ(sysWriteSecurity(&last, 4 + length - 1, 1, 0), 0);
    EXPECT_EQ(validateSecurityNvram(), 1);
    EXPECT_FALSE(usersecurity::read_nvram_text().has_value());
}

TEST_F(SecurityStore, StartUpPrefersTheBatteryBackedCopyAndRepairsTheFile) {
    UserSecurityTable& t = security_table();
    std::strcpy(t.users[4].password, "from nvram");
    revision = 30;
    ASSERT_EQ(saveSecurityToNvram(t), 0);
    std::strcpy(t.users[4].password, "from file");
    ASSERT_EQ(saveSecurityToFile(t), 0);
    setDefaultSecurity(&t);
    initialise_security();
    EXPECT_STREQ(t.users[4].password, "from nvram");
    EXPECT_EQ(revision, 30);
    EXPECT_EQ(t.lockdown, 0);
    // The file is kept when it exists; written when missing.
    EXPECT_NE(usersecurity::read_file_text()->find("SECURITY"), std::string::npos);
    ASSERT_TRUE(volume_file::remove(SECURITY_FILE_PATH));
    initialise_security();
    EXPECT_STREQ(parsed(usersecurity::read_file_text()).users[4].password, "from nvram");
    security_ports::set_user_table(nullptr);
}

// The file copy kept level with the battery-backed one: a start that finds them disagreeing says
// why and writes the file again (once, for the history message); one that finds them agreeing
// touches nothing. A change whose file the disk does not take is said, and the file is written
// again once the disk takes it, so a start that falls back to it never brings an old table back.
TEST_F(SecurityStore, TheFileCopyIsKeptLevelWithTheBatteryBackedOne) {
    UserSecurityTable& t = security_table();
    struct Case {
        const char* name;
        void (*file)(UserSecurityTable& t);
        const char* why;  // nullptr: the copies agree
    };
    const Case cases[] = {
        {"agreeing", [](UserSecurityTable& t) { ASSERT_EQ(saveSecurityToFile(t), 0); }, nullptr},
        {"an older revision",
         [](UserSecurityTable& t) {
             revision = 29;
             ASSERT_EQ(saveSecurityToFile(t), 0);
         },
         "it holds security revision 29, not 30"},
        {"another password",
         [](UserSecurityTable& t) {
             std::strcpy(t.users[4].password, "old password");
             ASSERT_EQ(saveSecurityToFile(t), 0);
         },
         "its users differ"},
        {"damaged",
         [](UserSecurityTable&) {
             ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, {0x1f, 0x8b, 0}));
         },
         "it cannot be read"},
    };
    usersecurity::take_file_copy_repaired();  // an earlier start's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setDefaultSecurity(&t);
        std::strcpy(t.users[4].password, "current");
        revision = 30;
        ASSERT_EQ(saveSecurityToNvram(t), 0);
        c.file(t);
        revision = 30;
        setDefaultSecurity(&t);
        testing::internal::CaptureStdout();
        initialise_security();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(
            out.find("Security: /system/security.uhs.zip does not agree with the battery-backed copy (" +
                     std::string(c.why != nullptr ? c.why : "") + "): written again from it") != std::string::npos,
            c.why != nullptr)
            << out;
        EXPECT_EQ(usersecurity::take_file_copy_repaired(), c.why != nullptr);
        EXPECT_FALSE(usersecurity::take_file_copy_repaired()) << "said once";
        const std::optional<std::string> text = usersecurity::read_file_text();
        ASSERT_TRUE(text.has_value());
        EXPECT_STREQ(parsed(text).users[4].password, "current");
        EXPECT_EQ(text->rfind("SECURITY,2,1,30,", 0), 0u);
    }

    struct FailingDisk : power_gate::Gate {
        bool fail = true;
        power_gate::Verdict write(const char* device, std::uint64_t, std::uint32_t) override {
            return {fail && std::string(device) == "file" ? power_gate::Verdict::Fail : power_gate::Verdict::Whole, 0};
        }
        void synced(const char*, std::uint64_t) override {}
        [[noreturn]] void cut() override { throw power_gate::PowerCut{0}; }
    } disk;
    power_gate::install(&disk);
    std::strcpy(t.users[4].password, "changed, disk full");
    testing::internal::CaptureStdout();
    ASSERT_EQ(saveSecurityToNvram(t), 0);
    EXPECT_NE(saveSecurityToFile(t), 0);
    EXPECT_FALSE(usersecurity::rewrite_stale_file()) << "the disk still refuses";
    disk.fail = false;
    EXPECT_FALSE(usersecurity::rewrite_stale_file()) << "not again at once";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10 * sysClkRateGet()));
    EXPECT_TRUE(usersecurity::rewrite_stale_file());
    EXPECT_FALSE(usersecurity::rewrite_stale_file()) << "nothing more to write";
    power_gate::install(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Security: /system/security.uhs.zip could not be written: the change is kept in the "
                       "battery-backed copy, and the file is written again once the disk takes it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Security: /system/security.uhs.zip written again"), std::string::npos) << out;
    EXPECT_STREQ(parsed(usersecurity::read_file_text()).users[4].password, "changed, disk full");
    security_ports::set_user_table(nullptr);
}

TEST_F(SecurityStore, StartUpFallsBackToTheFileThenToDefaults) {
    UserSecurityTable& t = security_table();
    std::strcpy(t.users[4].password, "from file");
    t.user_count = 9;
    revision = 12;
    ASSERT_EQ(saveSecurityToFile(t), 0);
    wipe_nvram();
    setDefaultSecurity(&t);
    initialise_security();
    EXPECT_STREQ(t.users[4].password, "from file");
    EXPECT_EQ(t.user_count, 9);
    EXPECT_EQ(validateSecurityNvram(), 0);  // the battery-backed copy was repaired
    // Both broken: defaults, revision raised, both written.
    wipe_nvram();
    ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, {0x1f, 0x8b, 0}));
    revision = 12;
    initialise_security();
    EXPECT_EQ(t.user_count, 5);
    EXPECT_STREQ(t.users[4].password, "");
    EXPECT_EQ(revision, 13);
    EXPECT_EQ(validateSecurityNvram(), 0);
    EXPECT_EQ(validateSecurityFile(), 0);
    // A half-parsed copy never survives: a file valid up to a broken section gives the defaults.
    wipe_nvram();
    std::strcpy(t.users[2].name, "half");
    std::string broken = writeSecurityStream(t);
    broken.replace(broken.find("[1,3]"), 5, "[1,7]");
    ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, gzipped(broken)));
    initialise_security();
    EXPECT_STREQ(t.users[2].name, "Supervisor");
    security_ports::set_user_table(nullptr);
}

// Defaults taken because neither stored copy could be read are said on the console and stay in
// force (for the system alarm and message) until the Engineer has a password again; a new
// instrument, which has no copy yet, takes them silently.
TEST_F(SecurityStore, DefaultsForUnreadableCopiesAreSaidUntilTheEngineerHasAPassword) {
    struct Case {
        const char* name;
        void (*copies)();
        bool said;
    };
    const Case cases[] = {
        {"a new instrument", [] { volume_file::remove(SECURITY_FILE_PATH); }, false},
        {"the file damaged",
         [] {
             ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, {0x1f, 0x8b, 0}));
         },
         true},
        {"the battery-backed copy damaged",
         [] {
             volume_file::remove(SECURITY_FILE_PATH);
             const u8 junk[8] = {0, 0, 0, 4, 1, 2, 3, 4};
             ASSERT_EQ(sysWriteSecurity(junk, 0, sizeof junk, 0), 0);
         },
         true},
    };
    UserSecurityTable& t = security_table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wipe_nvram();
        c.copies();
        testing::internal::CaptureStdout();
        initialise_security();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(t.users[4].password, "");
        EXPECT_EQ(out.find("Security: neither the battery-backed copy nor /system/security.uhs.zip can be read") !=
                      std::string::npos,
                  c.said)
            << out;
        EXPECT_EQ(usersecurity::defaults_without_engineer_password(), c.said);
        std::strcpy(t.users[4].password, "engineer");
        EXPECT_FALSE(usersecurity::defaults_without_engineer_password());
        std::strcpy(t.users[4].password, "");
        EXPECT_FALSE(usersecurity::defaults_without_engineer_password()) << "until the Engineer had one again";
    }
    security_ports::set_user_table(nullptr);
}

TEST_F(SecurityStore, AStagedTimeThatCouldNotBeSavedKeepsEveryAccount) {
    UserSecurityTable& t = security_table();
    std::strcpy(t.users[4].password, "kept");
    ASSERT_EQ(saveSecurityToNvram(t), 0);
    ASSERT_EQ(saveSecurityToFile(t), 0);
    security_ports::set_user_table(&usersecurity::user_table_hooks());
    // The PC tool's own number form: short here, 101 digits once written back in full.
    UserSecurityTable staged = t;
    std::strcpy(staged.users[4].password, "new");
    std::string text = writeSecurityStream(staged);
    const std::size_t at = text.find("PC,0", text.find("[1,4]"));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 4, "PC,1e100");
    ASSERT_EQ(usersecurity::store_nvram_text(text), 0);
    EXPECT_FALSE(staged_security_valid());
    apply_new_security_from_nvram(0);
    apply_new_security_from_nvram(4);
    ASSERT_TRUE(volume_file::replace(SECURITY_FILE_PATH, gzipped(text)));
    apply_new_security_from_file();
    EXPECT_STREQ(t.users[4].password, "kept");
    // The next start finds the copies the last good table wrote.
    ASSERT_EQ(saveSecurityToNvram(t), 0);
    setDefaultSecurity(&t);
    initialise_security();
    EXPECT_STREQ(t.users[4].password, "kept");
    EXPECT_EQ(t.lockdown, 0);
    security_ports::set_user_table(nullptr);
}

TEST_F(SecurityStore, ApplyingStagedSecurity) {
    UserSecurityTable& t = security_table();
    ASSERT_EQ(saveSecurityToNvram(t), 0);
    ASSERT_EQ(saveSecurityToFile(t), 0);
    security_ports::set_user_table(&usersecurity::user_table_hooks());
    // The PC tool stages a new table; a broken one changes nothing but still ends clone mode.
    UserSecurityTable staged = t;
    staged.user_count = 6;
    std::strcpy(staged.users[5].name, "newcomer");
    std::string text = writeSecurityStream(staged);
    ASSERT_EQ(usersecurity::store_nvram_text(text.substr(0, text.size() / 2)), 0);
    EXPECT_FALSE(staged_security_valid());
    apply_new_security_from_nvram(0);
    EXPECT_EQ(t.user_count, 5);
    EXPECT_EQ(clone_clears, 1);
    ASSERT_EQ(usersecurity::store_nvram_text(text), 0);
    EXPECT_TRUE(staged_security_valid());
    apply_new_security_from_nvram(0);
    EXPECT_EQ(t.user_count, 6);
    EXPECT_EQ(getUserIndex("newcomer"), 5);
    EXPECT_EQ(clone_clears, 2);
    EXPECT_STREQ(parsed(usersecurity::read_file_text()).users[5].name, "newcomer");  // both copies saved
    // From the file: checked first, then loaded, and the battery-backed copy rewritten.
    setDefaultSecurity(&staged);
    staged.user_count = 7;
    std::strcpy(staged.users[6].name, "seventh");
    ASSERT_EQ(saveSecurityToFile(staged), 0);
    apply_new_security_from_file();
    EXPECT_EQ(getUserIndex("seventh"), 6);
    EXPECT_STREQ(parsed(usersecurity::read_nvram_text()).users[6].name, "seventh");
    // Defaults on request: revision raised, both copies saved.
    revision = 50;
    debug_default_security();
    EXPECT_EQ(t.user_count, 5);
    EXPECT_EQ(revision, 51);
    EXPECT_NE(usersecurity::read_file_text()->find("SECURITY,2,1,51,"), std::string::npos);
    security_ports::set_user_table(nullptr);
}

}  // namespace
