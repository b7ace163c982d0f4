// The quillmere binary and its state directory: one instrument per directory, memory files that
// are never resized, and a board.toml that is read strictly. Every refusal leaves the directory as
// it was.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/crc.h"
#include "child_process.h"
#include "memory_journal_format.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;

constexpr const char* kMac = "[identity]\nmac = \"02:10:20:30:40:50\"\n";

// Starts an instrument on state up to the end of its start-up and stops it.
void startAndStop(const fs::path& state) {
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_NE(q.readUntil("INIT COMPLETE"), "");
    q.signal(SIGTERM);
    ASSERT_EQ(q.wait(), 0) << q.drained();
}

// Runs quillmere on state, expecting a refusal; answers its output. A refused start never says it
// started.
std::string refusal(const fs::path& state) {
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    const std::string out = q.readAll();
    EXPECT_EQ(q.wait(), 1) << out;
    EXPECT_EQ(out.find("INIT COMPLETE"), std::string::npos) << out;
    EXPECT_EQ(out.find("started on state directory"), std::string::npos) << out;
    return out;
}

TEST(StateDirectoryLock, SecondInstrumentStopsAtOnceNamingTheHolder) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    ChildProcess first(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_NE(first.readUntil("INIT COMPLETE"), "");
    // The holder records history, which writes its battery-backed memory now and then: it is held
    // still while the second start runs, so any change would be the refused start's.
    first.signal(SIGSTOP);
    const std::string sram = apptest::readFile(state / "sram.bin");

    const std::string out = refusal(state);
    EXPECT_NE(out.find("state directory " + state.string() + " is in use by the instrument with process id " +
                       std::to_string(first.pid())),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("POST"), std::string::npos) << out;  // no board was built
    EXPECT_EQ(apptest::readFile(state / "sram.bin"), sram);

    first.signal(SIGCONT);
    first.signal(SIGTERM);
    // Held still longer than its watchdog's period (a loaded host), the holder is restarted by the
    // watchdog as a frozen board would be: exit code 75 rather than an orderly stop.
    const int code = first.wait();
    EXPECT_TRUE(code == 0 || code == 75) << code;
}

TEST(StateDirectoryLock, TwoStartedTogetherOnANewDirectoryColdStartOnce) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    ChildProcess a(QUILLMERE_BINARY, apptest::stateArgs(state));
    ChildProcess b(QUILLMERE_BINARY, apptest::stateArgs(state));
    // One of them is refused and ends by itself; the other runs on.
    std::string outA, outB;
    for (ChildProcess* q : {&a, &b}) {
        std::string& out = q == &a ? outA : outB;
        for (std::string line = q->readLine(); !line.empty(); line = q->readLine()) {
            out += line;
            if (line.find("INIT COMPLETE") != std::string::npos ||
                line.find("is in use by the instrument") != std::string::npos)
                break;
        }
    }
    const bool aRuns = outA.find("INIT COMPLETE") != std::string::npos;
    const bool bRuns = outB.find("INIT COMPLETE") != std::string::npos;
    EXPECT_NE(aRuns, bRuns) << outA << "----\n" << outB;
    EXPECT_NE((aRuns ? outB : outA).find("is in use by the instrument"), std::string::npos);
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    EXPECT_EQ(a.wait() + b.wait(), 1);  // 0 for the one that ran, 1 for the one refused
}

TEST(StateDirectoryLock, LockFileOfADeadInstrumentDoesNotBlock) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    startAndStop(state);
    ASSERT_TRUE(fs::exists(state / "quillmere.lock"));  // left behind, held by nobody
    apptest::writeFile(state / "quillmere.lock", "999999\n");
    startAndStop(state);
}

void editBoardToml(const fs::path& state, const std::string& from, const std::string& to) {
    std::string text = apptest::readFile(state / "board.toml");
    text.replace(text.find(from), from.size(), to);
    apptest::writeFile(state / "board.toml", text);
}

// Memory files keep their size: a mismatch with board.toml, either way, or a damaged file stops
// the start with both sizes and the way out, and the file stays as it was.
TEST(MemoryFiles, SizeMismatchOrDamageIsRefusedAndNothingIsResized) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& state);
        const char* file;
        std::vector<std::string> words;  // in the message
    };
    const Case cases[] = {
        {"board_says_smaller",
         [](const fs::path& s) { editBoardToml(s, "sram_size = 4194304", "sram_size = 2097152"); },
         "sram.bin",
         {"4194304 bytes", "memory.sram_size is 2097152", "restore the file", "put the size back", "move"}},
        {"board_says_smaller_nor",
         [](const fs::path& s) { editBoardToml(s, "nor_size = 134217728", "nor_size = 67108864"); },
         "nor.bin",
         {"134217728 bytes", "memory.nor_size is 67108864"}},
        {"file_cut_short",
         [](const fs::path& s) { fs::resize_file(s / "sram.bin", 4096); },
         "sram.bin",
         {"4096 bytes", "memory.sram_size is 4194304"}},
        {"file_grown",
         [](const fs::path& s) { fs::resize_file(s / "sram.bin", 8u << 20); },
         "sram.bin",
         {"8388608 bytes", "memory.sram_size is 4194304"}},
        {"file_emptied",
         [](const fs::path& s) { fs::resize_file(s / "sram.bin", 0); },
         "sram.bin",
         {"0 bytes", "memory.sram_size is 4194304"}},
        {"flash_file_emptied",
         [](const fs::path& s) { fs::resize_file(s / "nor.bin", 0); },
         "nor.bin",
         {"0 bytes", "memory.nor_size is 134217728"}},
        {"directory_in_place",
         [](const fs::path& s) {
             fs::remove(s / "sram.bin");
             fs::create_directory(s / "sram.bin");
         },
         "sram.bin",
         {"move it aside"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path state = tmp.path() / "state";
        startAndStop(state);
        c.damage(state);
        const auto before = fs::is_regular_file(state / c.file) ? fs::file_size(state / c.file) : 0;
        const std::string out = refusal(state);
        EXPECT_NE(out.find((state / c.file).string()), std::string::npos) << out;
        for (const std::string& w : c.words) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
        if (before != 0) {
            EXPECT_EQ(fs::file_size(state / c.file), before);
        }
        EXPECT_EQ(out.find("coldstart"), std::string::npos);
    }
}

// A new instrument's memory files get their whole space on the host's disk when they are made.
TEST(MemoryFiles, TheFilesOfANewInstrumentAreReservedOnTheDisk) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    startAndStop(state);
    for (const auto& [name, size] : {std::pair{"sram.bin", 4u << 20}, std::pair{"nor.bin", 128u << 20},
                                     std::pair{"memories.journal", 32u << 20}}) {
        struct stat st {};
        ASSERT_EQ(::stat((state / name).c_str(), &st), 0) << name;
        EXPECT_EQ(fs::file_size(state / name), size) << name;
        EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, size) << name;
    }
}

// A journal whose header was damaged is replayed no further: the start says so and what the
// memories are left as, and the next start, after a clean stop, finds a sound journal.
TEST(MemoryFiles, ADamagedJournalIsSaidAtTheStart) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    startAndStop(state);
    std::string journal = apptest::readFile(state / "memories.journal");
    ASSERT_GT(journal.size(), 16u);
    journal[10] = static_cast<char>(journal[10] ^ 0x5A);
    apptest::writeFile(state / "memories.journal", journal);
    {
        ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
        const std::string out = q.readUntil("INIT COMPLETE");
        EXPECT_NE(out.find("memories: the header of memories.journal does not check out: the memories are as the "
                           "last checkpoint left them"),
                  std::string::npos)
            << out << q.drained();
        q.signal(SIGTERM);
        ASSERT_EQ(q.wait(), 0) << q.drained();
    }
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    const std::string out = q.readUntil("INIT COMPLETE");
    EXPECT_NE(out, "");
    EXPECT_EQ(out.find("memories: "), std::string::npos) << out;
    q.signal(SIGTERM);
    ASSERT_EQ(q.wait(), 0) << q.drained();
}

// The flash's file moved aside after the instrument was killed (a new flash drive): the flash starts
// as a new instrument's and the start says so, but the battery-backed memory keeps every write the
// journal held, so the configuration is not lost to a cold start.
TEST(MemoryFiles, ANewFlashKeepsTheBatteryBackedMemorysJournalledWrites) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    {
        ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
        ASSERT_NE(q.readUntil("INIT COMPLETE"), "");
        ::sleep(2);  // the database the first start wrote is synced
        q.signal(SIGKILL);
        q.wait();
    }
    fs::remove(state / "nor.bin");
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    const std::string out = q.readUntil("INIT COMPLETE");
    EXPECT_NE(out.find("memories: nor.bin was missing and is made new: the flash is as a new instrument's"),
              std::string::npos)
        << out << q.unmatched();
    EXPECT_EQ(out.find("Performing coldstart"), std::string::npos) << out;
    q.signal(SIGTERM);
    ASSERT_EQ(q.wait(), 0) << q.drained();
}

// A journal made to take long to put back (batches of entries that each put back one byte, up to
// the bound of work) does not hold a stop up: the start ends where it is, the journal as it was,
// and the next start puts everything back.
TEST(MemoryFiles, AStopWhileTheJournalIsPutBackEndsTheStart) {
    namespace journal = hw::journal;
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    startAndStop(state);
    std::string bytes = apptest::readFile(state / "memories.journal");
    journal::Header header;
    header.salt = load_be<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 16);
    std::vector<std::uint8_t> entries;
    for (int n = 0; n < 1000000; ++n) journal::encodeEntry({journal::kSram, true, 0, 3u << 20, 1, nullptr}, entries);
    const std::vector<std::uint8_t> batch = journal::encodeBatch(header, 0, 0, entries);
    for (std::uint32_t n = 1, place = journal::kFirstBatch; n <= 25; ++n, place += batch.size()) {
        std::vector<std::uint8_t> b = batch;
        store_be<std::uint32_t>(b.data() + 4, n);
        store_be<std::uint32_t>(b.data() + 16, place);
        store_be<std::uint32_t>(b.data() + 32, ~crc::crc32_update(0xFFFFFFFFu, b.data(), 32));
        bytes.replace(place, b.size(), reinterpret_cast<const char*>(b.data()), b.size());
    }
    apptest::writeFile(state / "memories.journal", bytes);
    {
        ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
        // Signalled once it has the journal open (its stop signals are taken by then).
        const auto journalOpen = [&q] {
            std::error_code ec;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(q.pid()) + "/fd", ec)) {
                if (fs::read_symlink(fd.path(), ec).filename() == "memories.journal") return true;
            }
            return false;
        };
        for (int waited = 0; waited < 3000 && !journalOpen(); ++waited) ::usleep(10000);
        q.signal(SIGTERM);
        const std::string out = q.readAll();
        EXPECT_EQ(q.wait(), 0) << out;
        EXPECT_NE(out.find("quillmere: stopping (signal 15): stopped while the memories were put back"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("INIT COMPLETE"), std::string::npos) << out;
    }
    EXPECT_EQ(apptest::readFile(state / "memories.journal"), bytes);
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    const std::string out = q.readUntil("INIT COMPLETE");
    EXPECT_NE(out, "") << q.unmatched();
    EXPECT_EQ(out.find("memories: "), std::string::npos) << out;
    q.signal(SIGTERM);
    ASSERT_EQ(q.wait(), 0) << q.drained();
}

// Each mistake a user may make in board.toml is refused, naming the file, the line and the key,
// before any memory file exists.
TEST(BoardToml, MistakesAreRefusedNamingFileLineAndKey) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> words;
    };
    const std::string mac = kMac;
    const Case cases[] = {
        {"unknown_section", mac + "[memroy]\nsram_size = 2097152\n", {"line 3", "[memroy]", "not a section"}},
        {"unknown_key", mac + "[memory]\nsram_sise = 2097152\n", {"line 4", "memory.sram_sise", "not a key"}},
        {"unknown_port", mac + "[ports]\nmodbuss = 1502\n", {"line 4", "ports.modbuss"}},
        {"mac_not_text", "[identity]\nmac = 12\n", {"line 2", "identity.mac", "quoted text"}},
        {"policy_not_text", mac + "[watchdog]\npolicy = true\n", {"line 4", "watchdog.policy", "quoted text"}},
        {"bool_as_text", mac + "[usb]\nstick_present = \"yes\"\n", {"line 4", "usb.stick_present", "true or false"}},
        {"bool_as_word", mac + "[power]\nbattery_good = yes\n", {"line 4", "power.battery_good", "true or false"}},
        {"all_zero_mac", "[identity]\nmac = \"00:00:00:00:00:00\"\n", {"line 2", "identity.mac", "all zeros"}},
        {"multicast_mac", "[identity]\nmac = \"03:10:20:30:40:50\"\n", {"line 2", "identity.mac", "multicast"}},
        {"missing_mac", "[memory]\nsram_size = 2097152\n", {"identity.mac is missing"}},
        {"empty_file", "", {"is empty"}},
        {"only_comments", "# nothing\n", {"holds no settings"}},
        {"not_toml", mac + "[cpu]\nspmf: 5\n", {"line 4", "not understood"}},
        {"value_not_toml", mac + "[cpu]\nspmf = = 5\n", {"line 4", "cpu.spmf", "an integer"}},
        {"toml_error", mac + "[identity]\nboard_version = 1\n", {"line 3"}},
        {"short_watchdog", mac + "[watchdog]\nfpga_timeout_ms = 20\n", {"line 4", "watchdog.fpga_timeout_ms", "500"}},
        {"nor_without_history_drive",
         mac + "[memory]\nnor_size = 33554432\n",
         {"line 4", "memory.nor_size", "history drive", "use 67108864 or 134217728"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path state = tmp.path() / "state";
        fs::create_directories(state);
        apptest::writeFile(state / "board.toml", c.text);
        const std::string out = refusal(state);
        EXPECT_NE(out.find((state / "board.toml").string()), std::string::npos) << out;
        for (const std::string& w : c.words) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
        EXPECT_FALSE(fs::exists(state / "sram.bin"));
        EXPECT_EQ(apptest::readFile(state / "board.toml"), c.text);
    }
}

TEST(BoardToml, DirectoryInItsPlaceIsRefused) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    fs::create_directories(state / "board.toml");
    const std::string out = refusal(state);
    EXPECT_NE(out.find((state / "board.toml").string() + " is a directory"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(state / "sram.bin"));
}

TEST(BoardToml, FailedWriteSaysWhy) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    fs::create_directories(state);
    // A file size limit far below a default board.toml makes its write fail, even for root.
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state), {}, [] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    const std::string out = q.readAll();
    EXPECT_EQ(q.wait(), 1);
    EXPECT_NE(out.find("cannot write " + (state / "board.toml").string() + ": File too large"), std::string::npos)
        << out;
}

}  // namespace

namespace {

// Entries below state (state itself as ".") whose rights let others in, with their modes.
std::vector<std::string> openToOthers(const fs::path& state) {
    std::vector<std::string> found;
    const auto others = fs::perms::group_all | fs::perms::others_all;
    if ((fs::status(state).permissions() & others) != fs::perms::none) found.emplace_back(".");
    for (const auto& e : fs::recursive_directory_iterator(state)) {
        const fs::path relative = e.path().lexically_relative(state);
        if (relative == "board.toml" || e.is_symlink()) continue;
        if ((e.symlink_status().permissions() & others) != fs::perms::none) found.push_back(relative.string());
    }
    return found;
}

// What a new instrument creates in its state directory (memories, the lock, the user table,
// startup and system folders) is its user's alone, whatever the umask it was started with.
TEST(StateRights, EveryFileTheInstrumentCreatesIsItsUsersAlone) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    const mode_t before = ::umask(0);
    startAndStop(state);
    ::umask(before);
    EXPECT_TRUE(fs::exists(state / "sram.bin"));
    EXPECT_GT(std::distance(fs::recursive_directory_iterator(state), fs::recursive_directory_iterator()), 3);
    EXPECT_EQ(openToOthers(state), std::vector<std::string>{});
}

// A state directory whose files others may read is named on the console at the next start; the
// user's own board description is not the instrument's to judge.
TEST(StateRights, WiderRightsOfAnExistingDirectoryAreNamed) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    startAndStop(state);
    apptest::writeFile(state / "board.toml", kMac);
    fs::permissions(state / "board.toml", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::permissions(state / "sram.bin", fs::perms::others_read, fs::perm_options::add);
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    const std::string out = q.readUntil("INIT COMPLETE");
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0) << q.drained();
    const std::size_t line =
        out.find("quillmere: others may read or write these state files (chmod go-rwx): sram.bin\n");
    EXPECT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.find("board.toml", line), std::string::npos) << out;
}

}  // namespace
