// Recording in the running instrument, as a new user meets it: the cold-start recording set-up, a
// group enabled with two points at the fastest interval through a Modbus master, and the history
// read back from the stopped state directory with history_tool and the independent decoder; a backup
// of the state directory restored elsewhere; then the archives of that history to the stick and to an
// FTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "recorded_history.h"
#include "running_instrument.h"
#include "scrambler/scrambler.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::awaited;
using apptest::qmMaster;

// An AO2 in slot 0: its two points record what the test writes to their inputs.
const std::string kSlots = "[slot_0]\nident = 80\nversion = 200\n";
// An AI2 in slot 0: its two points record the simulated signals board.toml gives them.
const std::string kAi2 = "[slot_0]\nident = 64\nversion = 203\n";
const std::string kPassword = "secret42";
constexpr const char* kEnable = "0xE7000203";
constexpr const char* kIntervalA = "0xE7000205";
constexpr const char* kIntervalB = "0xE7000207";
constexpr const char* kStatus = "0xE700020B";
constexpr const char* kPoint1 = "0xE700020C";
constexpr const char* kPoint2 = "0xE700020D";
constexpr const char* kInstrumentMode = "0xE8000405";  // 2 configuration, 0 operating
const char* const kInputs[2] = {"0x8E000107", "0x8E010107"};
const char* const kMeasured[2] = {"0x8E000120", "0x8E010120"};

struct File {
    std::string path, sequence, stop, header;
    int points = 0;
    std::vector<std::vector<double>> samples;  // value, status, value, status, ...
    std::vector<double> times;                 // of each sample, in ticks
};

// The files of the history of the stopped instrument on the state directory, as the independent
// decoder reads them.
std::vector<File> recorded(const std::filesystem::path& state) {
    const std::filesystem::path out = state.parent_path() / "extracted";
    std::filesystem::remove_all(out);
    apptest::ChildProcess tool(HISTORY_TOOL, {"extract", state.string(), out.string()});
    const std::string said = tool.readAll();
    EXPECT_EQ(tool.wait(), 0) << said;
    apptest::ChildProcess reader("/usr/bin/python3", {RECORDED_SAMPLES_SCRIPT, out.string()});
    std::istringstream lines(reader.readAll());
    EXPECT_EQ(reader.wait(), 0);
    std::vector<File> files;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "file") {
            files.emplace_back();
            in >> files.back().path >> files.back().sequence >> files.back().stop >> files.back().points >>
                files.back().header;
        } else if (kind == "sample" && !files.empty()) {
            std::vector<double> values;
            double time = 0, v = 0;
            in >> time;
            while (in >> v) values.push_back(v);
            files.back().samples.push_back(values);
            files.back().times.push_back(time);
        }
    }
    return files;
}
std::vector<File> recorded(const apptest::RunningInstrument& q) { return recorded(q.state()); }

// Consecutive distinct values of one point over the samples of the files.
std::vector<double> runs(const std::vector<File>& files, std::size_t point) {
    std::vector<double> out;
    for (const File& f : files) {
        for (const auto& s : f.samples) {
            if (s.size() <= 2 * point) continue;
            if (out.empty() || out.back() != s[2 * point]) out.push_back(s[2 * point]);
        }
    }
    return out;
}

// Group g's (from 0) parameter, given as group 1's.
std::string ofGroup(const char* groupOne, int g) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX",
                  std::stoul(groupOne, nullptr, 16) | static_cast<unsigned long>(g) << 16);
    return text;
}

// Groups 1 to `groups` record module 1's channels 1 and 2 at the interval (its code; 0: 0.125 s, the
// fastest).
void configure(const std::string& port, int groups = 1, const char* interval = "0") {
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    // What a new instrument records: group 1 alone, every 10 s, with no points.
    EXPECT_EQ(qmMaster({"get", port, kPassword, kEnable}).out, "1");
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xE7010203"}).out, "0") << "group 2";
    EXPECT_EQ(qmMaster({"get", port, kPassword, kIntervalA, "i32"}).out, "6") << "10 secs";
    EXPECT_EQ(qmMaster({"get", port, kPassword, kPoint1, "int"}).out, "0");
    EXPECT_EQ(awaited({"get", port, kPassword, kStatus}, "3"), "3") << "Enabled";
    ASSERT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "2"}).code, 0);
    for (int g = 0; g < groups; ++g) {
        // Points 257 and 258: module 1 channels 1 and 2.
        ASSERT_EQ(qmMaster({"setmany", port, kPassword, ofGroup(kEnable, g), "int", "1", ofGroup(kIntervalA, g), "i32",
                            interval, ofGroup(kIntervalB, g), "i32", interval, ofGroup(kPoint1, g), "int", "257",
                            ofGroup(kPoint2, g), "int", "258"})
                      .code,
                  0)
            << "group " << g + 1;
    }
    ASSERT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "0"}).code, 0);
    // One engine cycle gives every group its status.
    EXPECT_EQ(awaited({"get", port, kPassword, ofGroup(kStatus, groups - 1)}, "3"), "3");
}

// Writes each pair of values and waits until the outputs show them, so each stands for cycles.
std::vector<std::vector<double>> drive(const std::string& port, int count, double base) {
    std::vector<std::vector<double>> written(2);
    for (int k = 1; k <= count; ++k) {
        for (int p = 0; p < 2; ++p) {
            const double v = p == 0 ? base + 10 * k : 100 - base - 10 * k;
            std::ostringstream text;
            text << v;
            EXPECT_EQ(qmMaster({"set", port, kPassword, kInputs[p], text.str(), "float"}).code, 0);
            std::ostringstream volts;
            volts << v / 10;
            EXPECT_EQ(awaited({"get", port, kPassword, kMeasured[p], "float"}, volts.str()), volts.str());
            written[p].push_back(v);
        }
    }
    return written;
}

// Gives the AI2's two points new millivolt signals (read again on SIGUSR2) and waits until the
// points show them.
void signal(apptest::RunningInstrument& q, double mv1, double mv2) {
    std::ostringstream board;
    board << kAi2 << "point_0 = \"mV " << mv1 << "\"\npoint_1 = \"mV " << mv2 << "\"\n";
    q.writeBoard(board.str());
    // To the instrument itself (its lock file names it), also when a script started it.
    ::kill(std::stoi(apptest::readFile(q.state() / "quillmere.lock")), SIGUSR2);
    const double wanted[2] = {mv1, mv2};
    for (int p = 0; p < 2; ++p) {
        const auto shows = apptest::near(wanted[p], 0.01);
        EXPECT_TRUE(shows(awaited({"float", q.portText(), std::to_string(256 + p)}, shows)))
            << "point " << p + 1 << " shows " << wanted[p];
    }
}

// Whether the point's good samples hold the values in this order, each within a measurement's
// tolerance (a changing signal may leave other values between them).
bool holdsInOrder(const std::vector<File>& files, std::size_t point, const std::vector<double>& values) {
    std::size_t next = 0;
    for (const File& f : files) {
        for (const auto& s : f.samples) {
            if (next < values.size() && s.size() > 2 * point + 1 && s[2 * point + 1] == 0 &&
                std::abs(s[2 * point] - values[next]) <= 0.01)
                ++next;
        }
    }
    return next == values.size();
}

bool endsWith(const std::vector<double>& got, const std::vector<double>& tail) {
    return got.size() >= tail.size() && std::equal(tail.begin(), tail.end(), got.end() - tail.size());
}

TEST(Recording, TheFilesHoldWhatTheChannelsHadAndContinueAfterARestart) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    const auto written = drive(q.portText(), 4, 0);
    const int stopped = q.stop(SIGTERM);
    const std::string console = q.process().drained();
    EXPECT_EQ(stopped, 0) << console;
    // The stop has the recording task write out its queue and buffers before the tasks end.
    EXPECT_EQ(console.find("the recording was not flushed"), std::string::npos);

    std::vector<File> files = recorded(q);
    ASSERT_FALSE(files.empty());
    for (const File& f : files) EXPECT_EQ(f.stop, "end") << f.path;
    EXPECT_EQ(files.back().points, 2);
    for (std::size_t p = 0; p < 2; ++p) {
        EXPECT_TRUE(endsWith(runs(files, p), written[p])) << "point " << p + 1 << ": what the channel had, in order";
    }

    // A second start with nothing changed continues: the next sequence number, the same header.
    ASSERT_TRUE(q.restart()) << q.startOutput();
    // Its report of the history drive counts the recordings the drive holds.
    const std::string& start = q.startOutput();
    const std::size_t used = start.find("Used space :", start.find("/history:\n"));
    ASSERT_NE(used, std::string::npos) << start;
    unsigned long usedBytes = 0, usedFiles = 0;
    ASSERT_EQ(std::sscanf(start.c_str() + used, "Used space : %lu bytes, %*fMB  in %lu files", &usedBytes, &usedFiles),
              2)
        << start;
    EXPECT_GE(usedFiles, files.size()) << start;
    EXPECT_GT(usedBytes, 0u) << start;
    const auto more = drive(q.portText(), 2, 5);
    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<File> after = recorded(q);
    ASSERT_EQ(after.size(), files.size() + 1);
    EXPECT_EQ(std::stoul(after.back().sequence), std::stoul(files.back().sequence) + 1);
    EXPECT_EQ(after.back().header, files.back().header);
    for (std::size_t p = 0; p < 2; ++p) EXPECT_TRUE(endsWith(runs(after, p), more[p])) << "point " << p + 1;
}

// The same with an analogue input module: the samples hold the signals its channels measured.
TEST(Recording, AnAi2RecordsTheSignalsItsChannelsMeasured) {
    apptest::RunningInstrument q(kAi2 + "point_0 = \"mV 1\"\npoint_1 = \"mV 9\"\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    const std::vector<std::vector<double>> steps = {{2.5, 7.75}, {6.25, 1.5}, {9, 4}, {0.5, 5.25}};
    for (const auto& s : steps) signal(q, s[0], s[1]);
    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<File> files = recorded(q);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back().points, 2);
    for (std::size_t p = 0; p < 2; ++p) {
        std::vector<double> values;
        for (const auto& s : steps) values.push_back(s[p]);
        EXPECT_TRUE(holdsInOrder(files, p, values)) << "point " << p + 1 << ": what the channel measured, in order";
    }
}

// Killed without warning, the files still decode to their last complete record and keep every
// value that was flushed (each sample is flushed as it is recorded).
TEST(Recording, AKilledInstrumentLosesNoFlushedSample) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    const auto written = drive(q.portText(), 3, 0);
    q.stop(SIGKILL);
    const std::vector<File> files = recorded(q);
    ASSERT_FALSE(files.empty());
    for (const File& f : files) EXPECT_TRUE(f.stop == "end" || f.stop == "truncated") << f.path << " " << f.stop;
    for (std::size_t p = 0; p < 2; ++p) EXPECT_TRUE(endsWith(runs(files, p), written[p])) << "point " << p + 1;
}

// The memory files in the test mode that drops every write not yet synced when the process ends,
// as the host's disk would after a power loss: killed while a Modbus master writes and a group
// records, the instrument comes back with every write it answered, and its history decodes and
// holds the samples recorded before the last answered write (what is lost is no older than the
// last second).
TEST(Recording, AfterAKillThatDropsEveryUnsyncedWriteEveryAnsweredWriteIsThere) {
    setenv("QM_TEST_DROP_UNSYNCED", "1", 1);
    apptest::RunningInstrument q(kSlots);
    unsetenv("QM_TEST_DROP_UNSYNCED");
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    const auto written = drive(q.portText(), 3, 0);
    // The last stored write answered before the kill: group 1's second interval (0.25 s), set in a
    // stay in configuration.
    ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kInstrumentMode, "2"}).code, 0);
    ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kIntervalB, "1", "i32"}).code, 0);
    ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kInstrumentMode, "0"}).code, 0);
    q.stop(SIGKILL);
    const std::vector<File> files = recorded(q);
    ASSERT_FALSE(files.empty());
    for (const File& f : files) EXPECT_TRUE(f.stop == "end" || f.stop == "truncated") << f.path << " " << f.stop;
    // Each driven value but the last was recorded before a later write was answered.
    for (std::size_t p = 0; p < 2; ++p) {
        const std::vector<double> answered(written[p].begin(), written[p].end() - 1);
        EXPECT_TRUE(holdsInOrder(files, p, answered)) << "point " << p + 1;
    }
    ASSERT_TRUE(q.restart());
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, kEnable}).out, "1");
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, kIntervalA, "i32"}).out, "0");
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, kPoint1, "int"}).out, "257");
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, kPoint2, "int"}).out, "258");
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, kIntervalB, "i32"}).out, "1") << "the last answered write";
}

// A backup, as the README gives it: the state directory of the stopped instrument copied with
// `cp -a`. Restored in a new directory, the instrument's own gone, it starts with the settings, the
// users and the history it had.
TEST(Backup, TheCopiedStateDirectoryOfTheStoppedInstrumentStartsAsIt) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"webuser", port, kPassword, "5", "Fred", "Fred-pass1"}).code, 0);
    const auto written = drive(port, 3, 0);
    ASSERT_EQ(q.stop(SIGTERM), 0);
    const std::vector<File> files = recorded(q);
    ASSERT_FALSE(files.empty());
    for (std::size_t p = 0; p < 2; ++p) ASSERT_TRUE(endsWith(runs(files, p), written[p])) << "point " << p + 1;

    testsupport::TempDir elsewhere;
    const std::filesystem::path backup = elsewhere.path() / "backup";
    const std::filesystem::path restored = elsewhere.path() / "restored";
    for (const auto& [from, to] : {std::pair{q.state(), backup}, std::pair{backup, restored}}) {
        apptest::ChildProcess cp("/bin/cp", {"-a", from.string(), to.string()});
        const std::string said = cp.readAll();
        ASSERT_EQ(cp.wait(), 0) << said;
        if (from == q.state()) std::filesystem::remove_all(q.state());
    }
    apptest::ChildProcess copy(QUILLMERE_BINARY, apptest::stateArgs(restored));
    ASSERT_NE(copy.readUntil("Modbus/TCP listening on port " + port + "\n"), "") << copy.unmatched();
    // The Engineer's password, what group 1 records, and the second user.
    EXPECT_EQ(qmMaster({"get", port, kPassword, kPoint1, "int"}).out, "257");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kPoint2, "int"}).out, "258");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kIntervalA, "i32"}).out, "0");
    EXPECT_EQ(qmMaster({"login", port, "Fred", "Fred-pass1"}).out, "1");
    copy.signal(SIGTERM);
    EXPECT_EQ(copy.wait(), 0) << copy.drained();
    // Every file recorded before the backup, sample for sample; the restored run adds its own.
    const std::vector<File> after = recorded(restored);
    ASSERT_GE(after.size(), files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        EXPECT_EQ(after[k].sequence, files[k].sequence);
        EXPECT_EQ(after[k].samples, files[k].samples) << files[k].path;
    }
}

// The moment of the stop on the instrument's clock, in ticks, as its stop line tells it; 0 when the
// line does not.
double stopTicks(const std::string& console) {
    const std::string mark = "quillmere: stopping (signal ";
    const std::size_t line = console.find(mark);
    const std::size_t at = console.find(") at ", line);
    if (line == std::string::npos || at == std::string::npos) return 0;
    std::istringstream in(console.substr(at + 5));
    std::tm utc{};
    char dot = 0;
    int ms = 0;
    in >> std::get_time(&utc, "%Y-%m-%d %H:%M:%S") >> dot >> ms;
    if (in.fail() || dot != '.') return 0;
    return (static_cast<double>(timegm(&utc)) + ms / 1000.0) * 8;
}

struct StopCase {
    const char* name;
    bool throughRunScript;  // else the signal goes to the instrument itself
    int signo;
    const char* interval;   // its code, as configured
    const char* changedTo;  // an interval the group is changed to just before the stop, or null
    double seconds;         // the interval in force at the stop
};

class RecordingStop : public ::testing::TestWithParam<StopCase> {};

// An orderly stop, as a user makes it (Ctrl-C to tools/run.sh) or a service manager does, writes every
// sample taken before it: the history reaches the moment of the stop to within one interval, also
// when an interval change has just begun a new file.
TEST_P(RecordingStop, TheHistoryReachesTheMomentOfTheStop) {
    const StopCase& c = GetParam();
    testsupport::TempDir scratch;
    const std::filesystem::path launcher =
        c.throughRunScript ? apptest::runScriptTree(scratch.path() / "repo") : std::filesystem::path{};
    apptest::RunningInstrument q(kAi2 + "point_0 = \"mV 1\"\npoint_1 = \"mV 9\"\n", launcher);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText(), 1, c.interval);
    signal(q, 2.5, 7.75);
    if (c.changedTo != nullptr) {
        ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kInstrumentMode, "2"}).code, 0);
        ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kIntervalA, c.changedTo, "i32"}).code, 0);
        ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kInstrumentMode, "0"}).code, 0);
        EXPECT_EQ(awaited({"get", q.portText(), kPassword, kStatus}, "3"), "3");
    }
    const int stopped = q.stop(c.signo);
    const std::string console = q.process().drained();
    EXPECT_EQ(stopped, 0) << console;
    const double stop = stopTicks(console);
    ASSERT_GT(stop, 0) << console;

    double last = 0;
    for (const File& f : recorded(q)) {
        if (f.points == 2 && !f.times.empty()) last = std::max(last, f.times.back());
    }
    EXPECT_GE(last, stop - c.seconds * 8) << "the last sample, " << (stop - last) / 8 << " s before the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RecordingStop,
    ::testing::Values(StopCase{"SigtermAtAnEighthOfASecond", false, SIGTERM, "0", nullptr, 0.125},
                      StopCase{"SigintThroughTheRunScriptAtOneSecond", true, SIGINT, "3", nullptr, 1},
                      StopCase{"SigtermRightAfterAChangeToOneSecond", false, SIGTERM, "0", "3", 1},
                      StopCase{"SigintThroughTheRunScriptRightAfterAChangeToAnEighth", true, SIGINT, "3", "0", 0.125}),
    [](const auto& info) { return std::string(info.param.name); });

// The recording group (from 0) a history file's name carries: the two hexadecimal digits 8
// characters before the end of its stem.
int groupOf(const File& f) {
    const std::string stem = std::filesystem::path(f.path).stem().string();
    return stem.size() < 8 ? -1 : std::stoi(stem.substr(stem.size() - 8, 2), nullptr, 16);
}

// Every group at the fastest interval while other processes keep the host busy: the recording task
// keeps up with the 240 samples a second, so the stop finds little to write and every group's history
// holds what the channels had up to it. Should the task ever fall behind, the history says so: lost
// data comes with the engine's message that it slowed the recording down.
TEST(Recording, ThirtyGroupsAtTheFastestIntervalOnABusyHostKeepEverySample) {
    constexpr int kGroups = 30;
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText(), kGroups);
    std::vector<std::unique_ptr<apptest::ChildProcess>> competing;
    for (int i = 0; i < 2; ++i) {
        competing.push_back(std::make_unique<apptest::ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{"-c", "while True: pass"}));
    }
    const auto written = drive(q.portText(), 4, 0);
    const int stopped = q.stop(SIGTERM);
    competing.clear();
    const std::string console = q.process().drained();
    EXPECT_EQ(stopped, 0) << console;
    EXPECT_EQ(console.find("the recording was not flushed"), std::string::npos);

    std::map<int, std::vector<File>> groups;
    for (const File& f : recorded(q)) {
        EXPECT_EQ(f.stop, "end") << f.path;
        if (f.points == 2) groups[groupOf(f)].push_back(f);
    }
    ASSERT_EQ(groups.size(), static_cast<std::size_t>(kGroups));
    for (const auto& [g, files] : groups) {
        for (std::size_t p = 0; p < 2; ++p) {
            EXPECT_TRUE(endsWith(runs(files, p), written[p])) << "group " << g + 1 << " point " << p + 1;
        }
    }
    const std::vector<std::string> events = apptest::recordedEvents(q);
    if (apptest::countOf(events, "lost data") > 0) {
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
            return e.ends_with(" Recording failed - internal overflow. Slowing recording");
        })) << apptest::joined(events);
    }
}

}  // namespace

namespace {

constexpr const char* kArchiveTo = "0xEA000400";  // 0 USB
constexpr const char* kArchive = "0xEA000403";    // 5 All
constexpr const char* kArchiveStatus = "0xEA000404";

std::string hostFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace fs = std::filesystem;

constexpr const char* kFtpRemotePath = "0xEA000200";
constexpr const char* kPrimaryServer = "0xEA000201";
constexpr const char* kPrimaryUser = "0xEA000202";
constexpr const char* kPrimaryPassword = "0xEA000203";
constexpr const char* kSecServer = "0xEA000204";
constexpr const char* kDestination = "0xEA000207";  // 0 USB, 1 FTP Server
constexpr const char* kRate = "0xEA000208";         // 1 Minute
constexpr const char* kPrimaryStatus = "0xEA000405";
constexpr const char* kLastArchive = "0xEA000407";
constexpr unsigned kFtpMark = 0x04, kUsbMark = 0x20;

// The history files of the stopped instrument, oldest first, copied out to the host, with each
// file's attribute byte.
struct History {
    std::vector<fs::path> files;
    std::map<std::string, unsigned> attributes;  // by file name
};
History extracted(const apptest::RunningInstrument& q) {
    const fs::path out = q.state().parent_path() / "extracted";
    fs::remove_all(out);
    apptest::ChildProcess tool(HISTORY_TOOL, {"extract", q.state().string(), out.string()});
    std::istringstream said(tool.readAll());
    EXPECT_EQ(tool.wait(), 0);
    History h;
    std::string word, name;
    unsigned attributes = 0;
    for (std::string line; std::getline(said, line);) {
        std::istringstream in(line);
        if (in >> word >> name >> attributes && word == "attributes") h.attributes[name] = attributes;
    }
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file() && e.path().extension() == ".uhh") h.files.push_back(e.path());
    std::sort(h.files.begin(), h.files.end());
    return h;
}

// Each history file has its copy where copyOf says, byte for byte; the file still being written
// as far as it was when the archive began. An archive that runs as an instrument starts may begin
// before the start's new file holds anything: with growingMayComeLater that one may have no copy yet
// (it keeps its mark for the next archive).
void expectCopied(const History& history, const std::function<fs::path(const fs::path&)>& copyOf,
                  bool growingMayComeLater = false) {
    ASSERT_FALSE(history.files.empty());
    for (std::size_t i = 0; i < history.files.size(); ++i) {
        const fs::path& h = history.files[i];
        const fs::path copy = copyOf(h);
        if (growingMayComeLater && i + 1 == history.files.size() && !fs::exists(copy)) continue;
        ASSERT_TRUE(fs::exists(copy)) << copy;
        const std::string original = hostFile(h), copied = hostFile(copy);
        if (i + 1 < history.files.size()) {
            EXPECT_EQ(copied, original) << h.filename();
        } else {
            ASSERT_LE(copied.size(), original.size());
            EXPECT_EQ(copied, original.substr(0, copied.size())) << "the growing file as far as it was";
            EXPECT_GT(copied.size(), 0u);
        }
    }
}

// Only the growing file still carries the mark: every other one was archived once.
void expectMarksClearButTheGrowingOnes(const History& history, unsigned mark) {
    for (std::size_t i = 0; i < history.files.size(); ++i) {
        const std::string name = history.files[i].filename().string();
        ASSERT_EQ(history.attributes.count(name), 1u) << name;
        EXPECT_EQ((history.attributes.at(name) & mark) != 0, i + 1 == history.files.size()) << name;
    }
}

fs::path onStick(const apptest::RunningInstrument& q, const fs::path& h) {
    return q.state() / "usb0" / "history" / "group1" / h.parent_path().filename() / h.filename();
}

// pyftpd_archive.py serving home to user "u" with password "p" on a loopback port (a free one
// unless given).
class FtpServer {
public:
    FtpServer(const fs::path& home, const std::string& mode, int port = 0)
        : server_("/bin/sh", {"-c", std::string("exec /usr/bin/python3 ") + PYFTPD_ARCHIVE_SCRIPT + " '" +
                                        home.string() + "' '" + (home.parent_path() / "ftp.log").string() + "' " +
                                        mode + " p " + std::to_string(port) + " 2>/dev/null"}) {
        fs::create_directories(home / "archive");
        const std::string line = server_.readUntil("PORT ");
        if (line.find("PORT ") != std::string::npos) port_ = std::atoi(line.c_str() + line.find("PORT ") + 5);
    }
    ~FtpServer() {
        server_.signal(SIGTERM);
        server_.wait();
    }
    int port() const { return port_; }

private:
    apptest::ChildProcess server_;
    int port_ = 0;
};

// A password text as a PC tool writes it: scrambled.
std::string scrambled(const std::string& clear) {
    std::vector<char16be> in(clear.begin(), clear.end());
    std::vector<char16be> out(scrambled_capacity(clear.size()));
    EXPECT_NE(SimpleEncryptionEncrypt(in, out), nullptr);
    std::string text;
    for (std::size_t i = 0; i < out.size() && out[i] != 0; ++i) text += static_cast<char>(static_cast<u16>(out[i]));
    return text;
}

// Both servers on loopback (the defaults are private addresses), the primary at port.
void setServers(const std::string& port, int ftpPort) {
    ASSERT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "2"}).code, 0);
    for (const auto& [cisp, value] :
         std::vector<std::pair<const char*, std::string>>{{kPrimaryServer, "127.0.0.1:" + std::to_string(ftpPort)},
                                                          {kPrimaryUser, "u"},
                                                          {kPrimaryPassword, scrambled("p")},
                                                          {kSecServer, "127.0.0.1"},
                                                          {kFtpRemotePath, "archive"}})
        ASSERT_EQ(qmMaster({"set", port, kPassword, cisp, value, "text"}).code, 0) << cisp;
    ASSERT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "0"}).code, 0);
}

// Group 1 recorded with values driven, then a demand archive of every file to the FTP server at
// ftpPort.
void demandArchiveToFtp(const std::string& port, int ftpPort) {
    configure(port);
    setServers(port, ftpPort);
    drive(port, 2, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kArchiveTo, "1"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kArchive, "5"}).code, 0);
}

// An unattended archive every minute to the destination (set in configuration mode).
void archiveEveryMinute(const std::string& port, const char* destination) {
    ASSERT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "2"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kDestination, destination}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kRate, "1"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "0"}).code, 0);
}

// A demand archive of everything puts each history file of group 1 on the stick (the default
// remote path "history") under its own folder, byte for byte.
TEST(Recording, ADemandArchiveCopiesEveryHistoryFileToTheStick) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    drive(q.portText(), 2, 0);
    ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kArchiveTo, "0"}).code, 0);
    ASSERT_EQ(qmMaster({"set", q.portText(), kPassword, kArchive, "5"}).code, 0);
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kArchiveStatus}, "4"), "4") << "Complete";
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, kArchive}).out, "0") << "taken";
    EXPECT_EQ(q.stop(SIGTERM), 0);
    expectCopied(extracted(q), [&](const fs::path& h) { return onStick(q, h); });
}

// The same to a pyftpdlib server: every file in its folder archive/.
TEST(ArchivingToFtp, ADemandArchiveSendsEveryHistoryFileToTheServer) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const fs::path home = q.state().parent_path() / "server";
    FtpServer server(home, "normal");
    ASSERT_GT(server.port(), 0);
    demandArchiveToFtp(q.portText(), server.port());
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kPrimaryStatus}, "4"), "4") << "Complete";
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    expectCopied(extracted(q), [&](const fs::path& h) { return home / "archive" / h.filename(); });
}

// A server that refuses a transfer once it has begun (having made the file) fails the demand
// archive ("Failed"), and the file it holds keeps the temporary name: none there looks complete.
TEST(ArchivingToFtp, ARefusedTransferLeavesNoHistoryFileUnderItsOwnName) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const fs::path home = q.state().parent_path() / "server";
    FtpServer server(home, "refuse");
    ASSERT_GT(server.port(), 0);
    demandArchiveToFtp(q.portText(), server.port());
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kPrimaryStatus}, "3"), "3") << "Failed";
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    std::size_t held = 0;
    for (const auto& e : fs::directory_iterator(home / "archive")) {
        EXPECT_NE(e.path().extension(), ".uhh") << e.path().filename();
        ++held;
    }
    EXPECT_EQ(held, 1u) << "the first file, under its temporary name";
}

// What a failed count shows: each file under root with its size, and each history file with its
// attribute byte.
std::string listing(const fs::path& root, const History& history) {
    std::ostringstream out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out << "copy " << e.path().lexically_relative(root).string() << " " << e.file_size() << "\n";
    for (const auto& [name, attributes] : history.attributes) out << "history " << name << " " << attributes << "\n";
    return out.str();
}

// The files of a stopped instrument that do not carry the mark: those it had before archiving was
// set up are never archived unattended. The one growing when it was set up takes the mark at its
// next attribute update, which a quick stop may or may not have come after.
History withoutMark(const History& all, unsigned mark) {
    History h = all;
    h.files.clear();
    for (const fs::path& f : all.files) {
        const auto a = all.attributes.find(f.filename().string());
        if (a == all.attributes.end() || (a->second & mark) == 0) h.files.push_back(f);
    }
    return h;
}

// The files of the instrument but those in "unmarked" (see withoutMark).
History markedSince(const History& all, const History& unmarked) {
    History h = all;
    h.files.clear();
    for (const fs::path& f : all.files) {
        const bool earlier = std::any_of(unmarked.files.begin(), unmarked.files.end(),
                                         [&](const fs::path& u) { return u.filename() == f.filename(); });
        if (!earlier) h.files.push_back(f);
    }
    EXPECT_FALSE(h.files.empty()) << "nothing recorded since";
    return h;
}

// Restarted with "Rate" "Minute" (set while the stick was out), the first planning archives at
// once: every file recorded since on the stick (the new growing one if it held data by then), the
// marks of all but the growing one cleared.
TEST(ArchivingUnattended, RunsAtOnceAfterARestart) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    fs::rename(q.state() / "usb0", q.state() / "pulled");
    q.writeBoard(kSlots + "[usb]\nstick_present = false\n");  // and not put in at the restarts
    archiveEveryMinute(q.portText(), "0");
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    const History unmarked = withoutMark(extracted(q), kUsbMark);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    drive(q.portText(), 2, 0);
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    fs::rename(q.state() / "pulled", q.state() / "usb0");
    q.writeBoard(kSlots);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kArchiveStatus}, "4"), "4") << "Complete";
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    const History history = markedSince(extracted(q), unmarked);
    expectCopied(
        history, [&](const fs::path& h) { return onStick(q, h); }, true);
    expectMarksClearButTheGrowingOnes(history, kUsbMark);
    for (const fs::path& f : unmarked.files) EXPECT_FALSE(fs::exists(onStick(q, f))) << f.filename();
}

// Killed while a file is on its way to the server: after the restart's archive every file is on
// the server once and whole, and only the growing one keeps its mark.
TEST(ArchivingToFtp, AnInstrumentKilledMidTransferSendsEveryFileOnceAfterItsRestart) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const fs::path home = q.state().parent_path() / "server";
    const int port = apptest::freeLoopbackPort();
    ASSERT_GT(port, 0);
    configure(q.portText());
    setServers(q.portText(), port);  // nobody listens there yet: every archive fails, marks kept
    archiveEveryMinute(q.portText(), "1");
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    const History unmarked = withoutMark(extracted(q), kFtpMark);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    drive(q.portText(), 2, 0);
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    {
        FtpServer slow(home, "slow", port);
        ASSERT_EQ(slow.port(), port);
        ASSERT_TRUE(q.restart()) << q.startOutput();
        const bool arriving = apptest::waitUntil(std::chrono::seconds(90), [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(home / "archive", ec))
                if (e.file_size() > 0) return true;
            return false;
        });
        ASSERT_TRUE(arriving) << "a file on its way";
        q.stop(SIGKILL);
    }
    FtpServer server(home, "normal", port);
    ASSERT_EQ(server.port(), port);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kPrimaryStatus}, "4"), "4") << "Complete";
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    const History history = markedSince(extracted(q), unmarked);
    const auto onServerAs = [&](const fs::path& h) { return home / "archive" / h.filename(); };
    expectCopied(history, onServerAs, true);
    expectMarksClearButTheGrowingOnes(history, kFtpMark);
    std::size_t onServer = 0;
    for (const auto& e : fs::recursive_directory_iterator(home)) onServer += e.is_regular_file() ? 1 : 0;
    const std::size_t sent = history.files.size() - (fs::exists(onServerAs(history.files.back())) ? 0 : 1);
    EXPECT_EQ(onServer, sent) << "nothing else, nothing twice\n"
                              << listing(home, unmarked) << "since\n"
                              << listing(home, history);
}

}  // namespace

namespace {

constexpr const char* kFileFormat = "0xEA000209";     // 2 Both
constexpr const char* kCsvDateFormat = "0xEA000212";  // 0 Text, 1 Spreadsheet Numeric
constexpr const char* kTimeZone = "0xE8000202";       // 14 GMT+01:00
constexpr const char* kDstEnable = "0xE8000203";

// The archived history files of a folder against the CSV files beside them, read by Python's csv
// module: "ok N" when every sample is there once, in order, in local time (the date format "text"
// or "spreadsheet"), to its decimals.
std::string csvCheck(const std::filesystem::path& uhh, const std::filesystem::path& csv,
                     const char* dateFormat = "text") {
    apptest::ChildProcess check("/usr/bin/python3", {CSV_ARCHIVE_CHECK_SCRIPT, uhh.string(), csv.string(), dateFormat});
    std::string said = check.readAll();
    check.wait();
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

// "File Format" "Both": each history file of group 1 arrives on the stick with its CSV files in a
// CSV folder beside it, and on a pyftpdlib server on loopback with its CSV files in the same folder.
// The instrument is an hour or two ahead of UTC (GMT+01:00 with daylight saving): the stick gets
// the times as text, the server as spreadsheet days. (The password is left empty: a Modbus master
// cannot write it in the clear.)
TEST(CsvArchive, ADemandArchiveInBothFormatsPutsCsvBesideEveryHistoryFile) {
    testsupport::TempDir home;
    std::filesystem::create_directories(home.path() / "csv");
    apptest::ChildProcess server("/usr/bin/python3",
                                 {PYFTPD_ARCHIVE_SCRIPT, home.str(), (home.path() / "log").string(), "normal", ""});
    const std::string ready = server.readUntil("\n");
    ASSERT_NE(ready.find("PORT "), std::string::npos) << ready;
    const std::string port = ready.substr(ready.find("PORT ") + 5, ready.find('\n') - ready.find("PORT ") - 5);

    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    drive(q.portText(), 3, 0);
    const auto set = [&](const char* cisp, const std::string& value, const char* type) {
        EXPECT_EQ(qmMaster({"set", q.portText(), kPassword, cisp, value, type}).code, 0) << cisp;
    };
    set(kInstrumentMode, "2", "int");  // the archive settings change in configuration mode
    set(kTimeZone, "14", "int");
    set(kDstEnable, "1", "int");
    set(kFileFormat, "2", "int");
    set(kFtpRemotePath, "csv", "text");
    set(kPrimaryServer, "127.0.0.1:" + port, "text");
    set(kPrimaryUser, "u", "text");
    set(kInstrumentMode, "0", "int");
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kStatus}, "3"), "3");
    drive(q.portText(), 2, 50);
    set(kArchiveTo, "0", "int");
    set(kArchive, "5", "int");
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kArchiveStatus}, "4"), "4") << "USB complete";
    set(kInstrumentMode, "2", "int");
    set(kCsvDateFormat, "1", "int");
    set(kInstrumentMode, "0", "int");
    set(kArchiveTo, "1", "int");
    set(kArchive, "5", "int");
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kPrimaryStatus}, "4"), "4")
        << "FTP complete; the server saw:\n"
        << apptest::readFile(home.path() / "log");
    EXPECT_EQ(q.stop(SIGTERM), 0);
    server.signal(SIGTERM);
    const std::string served = server.readAll();
    server.wait();

    int folders = 0;
    for (const auto& e : std::filesystem::directory_iterator(q.state() / "usb0" / "history" / "group1")) {
        if (!e.is_directory()) continue;
        ++folders;
        const std::string said = csvCheck(e.path(), e.path() / "CSV");
        EXPECT_EQ(said.substr(0, 3), "ok ") << e.path() << ": " << said;
    }
    EXPECT_GT(folders, 0);
    const std::string said = csvCheck(home.path() / "csv", home.path() / "csv", "spreadsheet");
    EXPECT_EQ(said.substr(0, 3), "ok ") << said << "\n" << served;
}

}  // namespace

namespace {

constexpr const char* kTimeRegister = "123";
constexpr const char* kTimeFormatRegister = "124";  // 2: the time register counts minutes

struct Walked {
    std::vector<std::vector<double>> lines;  // pseudo-time, clock time, then every value
    std::map<std::string, int> counters;     // stop, steps, jumps, gaps
};

// A walk by time of group 1's history in the folder, as the instrument's readers make it.
Walked walk(const std::filesystem::path& folder) {
    apptest::ChildProcess tool(UHH_WALK_TOOL, {folder.string(), "0", "forward"});
    std::istringstream lines(tool.readAll());
    EXPECT_EQ(tool.wait(), 0);
    Walked w;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        if (line.rfind("stop", 0) == 0) {
            std::string name;
            int value = 0;
            while (in >> name >> value) w.counters[name] = value;
            continue;
        }
        std::vector<double> numbers;
        for (double v = 0; in >> v;) numbers.push_back(v);
        w.lines.push_back(numbers);
    }
    return w;
}

// Moves the instrument's clock by whole minutes through the Time register, counting minutes of the
// day (Time Format 2; both are taken in configuration only; the date stays). A move that would
// cross midnight goes the other way; returns the move made.
int shiftClock(const std::string& port, int minutes) {
    EXPECT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "2"}).code, 0);
    EXPECT_EQ(qmMaster({"write", port, kPassword, kTimeFormatRegister, "2"}).code, 0);
    const int now = std::stoi(qmMaster({"regs", port, kTimeRegister, "1"}).out);
    if (now + minutes < 0 || now + minutes >= 24 * 60) minutes = -minutes;
    EXPECT_EQ(qmMaster({"write", port, kPassword, kTimeRegister, std::to_string(now + minutes)}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kInstrumentMode, "0"}).code, 0);
    return minutes;
}

// The clock set an hour forward and later back over Modbus, then the instrument killed: a walk by
// time over the stopped state's history meets each clock change as one time-segment step, runs on
// pseudo-time without a gap or a step back, reads the cut last file to its last complete record,
// and gives the clock time and values of every sample the independent decoder finds, in order.
TEST(HistoryReadBack, AWalkByTimeCrossesTheClockChangesOfAKilledInstrument) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    configure(port);
    drive(port, 2, 0);
    const int moved = shiftClock(port, 60);
    drive(port, 2, 20);
    shiftClock(port, -moved);
    drive(port, 2, 40);
    q.stop(SIGKILL);

    const std::filesystem::path out = q.state().parent_path() / "extracted";
    const std::vector<File> files = recorded(q);
    ASSERT_GE(files.size(), 3u) << "each clock change starts a file";
    std::vector<std::vector<double>> samples;  // value, status, value, status
    std::vector<double> times;
    for (const File& f : files) {
        samples.insert(samples.end(), f.samples.begin(), f.samples.end());
        times.insert(times.end(), f.times.begin(), f.times.end());
    }

    const Walked w = walk(out);
    EXPECT_EQ(w.counters.at("stop"), 18) << "the walk ends at the end of the data";
    EXPECT_EQ(w.counters.at("steps"), 2) << "one time-segment step per clock change";
    EXPECT_EQ(w.counters.at("jumps"), 0);
    EXPECT_LE(w.counters.at("gaps"), 1) << "only the configuration that gave the group its points pauses it";
    ASSERT_EQ(w.lines.size(), samples.size()) << "every sample, the cut file's to its last complete record";
    constexpr double kHalfHour = 8 * 1800;
    int clockChanges = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& got = w.lines[i];
        const auto& want = samples[i];
        ASSERT_EQ(got.size(), 2 + want.size() / 2) << "values of sample " << i;
        EXPECT_EQ(got[1], times[i]) << "clock time of sample " << i;
        for (std::size_t v = 2; v < got.size(); ++v) EXPECT_FLOAT_EQ(got[v], want[2 * (v - 2)]) << "sample " << i;
        if (i == 0) continue;
        const double pseudo = got[0] - w.lines[i - 1][0], clock = got[1] - w.lines[i - 1][1];
        EXPECT_GT(pseudo, 0) << "pseudo-time never runs back, sample " << i;
        if (std::abs(clock) > kHalfHour) {
            ++clockChanges;
            // The first sample after the change may come from a late cycle that skipped grid points
            // (a loaded host); the change itself adds nothing, far from the half hour it moved.
            EXPECT_LE(pseudo, 8) << "pseudo-time runs on across a clock change without a gap, sample " << i;
        }
    }
    EXPECT_EQ(clockChanges, 2);
}

// The next unattended archive after the present one (one a minute): "Last Archive" changes.
bool nextArchive(const std::string& port) {
    const std::vector<std::string> last{"get", port, kPassword, kLastArchive, "text"};
    const std::string before = qmMaster(last).out;
    return apptest::awaitedWithin(std::chrono::minutes(5), last,
                                  [&](const std::string& out) { return out != before; }) != before;
}

// The clock set an hour back, then forward again (an hour forward and back near midnight), between
// unattended archives: every file
// recorded is on the stick once and whole, nothing else is.
TEST(ArchivingUnattended, AcrossAClockSetBackAndForwardMissAndDoubleNothing) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    fs::rename(q.state() / "usb0", q.state() / "pulled");
    q.writeBoard(kSlots + "[usb]\nstick_present = false\n");
    archiveEveryMinute(q.portText(), "0");
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    const History unmarked = withoutMark(extracted(q), kUsbMark);
    fs::rename(q.state() / "pulled", q.state() / "usb0");
    q.writeBoard(kSlots);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, kArchiveStatus}, "4"), "4") << "the first archive";
    drive(q.portText(), 1, 0);
    const int moved = shiftClock(q.portText(), -60);
    drive(q.portText(), 1, 20);
    ASSERT_TRUE(nextArchive(q.portText())) << "an archive after the clock went back";
    shiftClock(q.portText(), -moved);
    drive(q.portText(), 1, 40);
    ASSERT_TRUE(nextArchive(q.portText())) << "an archive after the clock went forward";
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    const History history = markedSince(extracted(q), unmarked);
    expectCopied(history, [&](const fs::path& h) { return onStick(q, h); });
    expectMarksClearButTheGrowingOnes(history, kUsbMark);
    std::size_t onStickCount = 0;
    for (const auto& e : fs::recursive_directory_iterator(q.state() / "usb0"))
        onStickCount += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(onStickCount, history.files.size()) << "nothing else, nothing twice";
}

}  // namespace

namespace {

constexpr const char* kDstInForce = "0xE8000102";
// Daylight saving starts on the last Sunday of March at 01:00 standard time: in GMT+01:00 on
// 2027-03-28 at 00:00 UTC.
constexpr long long kDstStartUtc = 1806192000;

// The CSV text of a history time (ticks, UTC) in GMT+01:00, worked out here rather than by the
// instrument's rules. The archive reads whole seconds and puts daylight saving in force from the
// second after its start: the change's own second still reads as standard time.
std::string localText(double ticks) {
    const long long eighths = std::llround(ticks);
    const long long utc = eighths / 8;
    const std::time_t local = static_cast<std::time_t>(utc + 3600 + (utc > kDstStartUtc ? 3600 : 0));
    std::tm bd{};
    gmtime_r(&local, &bd);
    char text[40];
    std::strftime(text, sizeof text, "%d/%m/%y %H:%M:%S", &bd);
    std::string out = text;
    const int ms = static_cast<int>(eighths % 8) * 125;
    if (ms != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, "%g", ms / 1000.0);
        out += std::string(fraction).substr(1);
    }
    return out;
}

// Seconds of a "DD-MM-YY-HH-MM-SS" or "DD/MM/YY HH:MM:SS" text, as if it were UTC.
long long textSeconds(const std::string& t) {
    std::tm bd{};
    if (std::sscanf(t.c_str(), "%2d%*c%2d%*c%2d%*c%2d%*c%2d%*c%2d", &bd.tm_mday, &bd.tm_mon, &bd.tm_year, &bd.tm_hour,
                    &bd.tm_min, &bd.tm_sec) != 6)
        return -1;
    bd.tm_mon -= 1;
    bd.tm_year += 100;
    return static_cast<long long>(timegm(&bd));
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else if (c != '\r') {
            out.back().push_back(c);
        }
    }
    return out;
}

// Time Zone GMT+01:00 with daylight saving, the clock set shortly before daylight saving starts:
// the history's segment headers carry the zone, and a demand archive's CSV files give every
// sample at its local time, an hour ahead of UTC before the change and two after it, in rows and
// in file names alike. The samples are read back by the instrument's own history readers.
TEST(CsvArchive, TimesAreLocalInTheInstrumentsZoneAcrossTheStartOfDaylightSaving) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    configure(q.portText());
    const auto set = [&](const char* cisp, const std::string& value) {
        EXPECT_EQ(qmMaster({"set", q.portText(), kPassword, cisp, value, "int"}).code, 0) << cisp;
    };
    set(kInstrumentMode, "2");
    set(kTimeZone, "14");
    set(kDstEnable, "1");
    set(kFileFormat, "2");
    set(kInstrumentMode, "0");
    EXPECT_EQ(q.stop(SIGTERM), 0);
    // The clock chip 40 s before the change when the instrument starts again.
    const long long host =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    apptest::writeFile(q.state() / "rtc.toml", "offset_seconds = " + std::to_string(kDstStartUtc - 40 - host) + "\n");
    ASSERT_TRUE(q.restart()) << q.startOutput();
    const std::string port = q.portText();
    EXPECT_EQ(awaited({"get", port, kPassword, kStatus}, "3"), "3");
    EXPECT_EQ(awaited({"get", port, kPassword, kDstInForce}, "1"), "1") << "daylight saving starts";
    drive(port, 2, 0);
    set(kArchiveTo, "0");
    set(kArchive, "5");
    EXPECT_EQ(awaited({"get", port, kPassword, kArchiveStatus}, "4"), "4") << "USB complete";
    EXPECT_EQ(q.stop(SIGTERM), 0);

    recorded(q);
    const Walked w = walk(q.state().parent_path() / "extracted");
    std::vector<std::string> expected;
    for (const auto& line : w.lines) {
        if (line.size() > 1 && line[1] >= 8.0 * (kDstStartUtc - 86400)) expected.push_back(localText(line[1]));
    }
    std::vector<std::string> rows;
    int files = 0;
    for (const auto& folder : fs::directory_iterator(q.state() / "usb0" / "history" / "group1")) {
        if (!folder.is_directory() || !fs::exists(folder.path() / "CSV")) continue;
        for (const auto& csv : fs::directory_iterator(folder.path() / "CSV")) {
            std::istringstream lines(apptest::readFile(csv.path()));
            std::vector<std::string> mine;
            std::string zone;
            for (std::string line; std::getline(lines, line);) {
                const std::vector<std::string> c = cells(line);
                if (c.size() > 11 && c[1] == "MAC Address=") zone = c[11];
                if (c.size() > 1 && c[1].empty() && textSeconds(c[0]) >= 0 && c[0].substr(6, 2) == "27")
                    mine.push_back(c[0]);
            }
            if (mine.empty()) continue;
            ++files;
            EXPECT_EQ(zone, "+1:0") << csv.path();
            const std::string name = csv.path().filename().string();
            const std::size_t s = name.find("~S");
            ASSERT_NE(s, std::string::npos) << name;
            EXPECT_LE(std::llabs(textSeconds(name.substr(s + 2, 17)) - textSeconds(mine.front())), 60)
                << name << " starts at local time, by its first row " << mine.front();
            rows.insert(rows.end(), mine.begin(), mine.end());
        }
    }
    EXPECT_GT(files, 0);
    std::sort(rows.begin(), rows.end());
    ASSERT_LE(rows.size(), expected.size());
    const auto differs = std::mismatch(rows.begin(), rows.end(), expected.begin());
    EXPECT_TRUE(differs.first == rows.end()) << "row " << differs.first - rows.begin() << " of " << rows.size()
                                             << " reads " << *differs.first << " for the sample at " << *differs.second;
    const auto before = std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r < "28/03/27 01"; });
    EXPECT_GT(before, 0) << "rows before the change";
    EXPECT_GT(static_cast<long long>(rows.size()) - before, 0) << "rows after it";
}

}  // namespace
