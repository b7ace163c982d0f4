// The running instrument's history server on its moved loopback port: an independent Python
// client written from the protocol and our own client read the history group 1 records, also
// while it records at the fastest interval and across a clock set an hour forward; after the stop
// what our client read is what the independent decoder reads from the drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "kernel/clock.h"
#include "recorded_history.h"
#include "running_instrument.h"
#include "silent_client.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";

// Lines "key value..." of the Python client, by key; with from, its reads of 125 ms items from it.
// *code: its exit code; without, one other than 0 fails the test.
std::map<std::string, std::string> pythonRead(int port, const std::string& from = "", int* code = nullptr) {
    std::vector<std::string> args{UHH_CLIENT_SCRIPT, std::to_string(port), "0"};
    if (!from.empty()) args.insert(args.end(), {"125", from});
    apptest::ChildProcess client("/usr/bin/python3", args);
    const std::string text = client.readAll();
    const int exited = client.wait();
    if (code != nullptr) {
        *code = exited;
    } else {
        EXPECT_EQ(exited, 0) << text;
    }
    std::istringstream lines(text);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// The history server task listens on its own schedule, not necessarily before Modbus/TCP.
bool serverListens(apptest::RunningInstrument& q) {
    const std::string listening = "UHH Waiting for next socket connection";
    return q.startOutput().find(listening) != std::string::npos || !q.process().readUntil(listening).empty();
}

// The board of an instrument with an AO2 in slot 0 and its history server on historyPort.
std::string withAo2(int historyPort) {
    return "history = " + std::to_string(historyPort) + "\n[slot_0]\nident = 80\nversion = 200\n";
}

TEST(HistoryServer, ClientsReadTheRunningInstrumentsHistory) {
    const int historyPort = apptest::freeLoopbackPort();
    apptest::RunningInstrument q("history = " + std::to_string(historyPort) + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_TRUE(serverListens(q));
    // A new instrument records group 1 (number 0 in file names); a read has the recording task write
    // out first.
    std::map<std::string, std::string> read;
    apptest::waitUntil(std::chrono::seconds(90), [&] {
        read = pythonRead(historyPort);
        return !read["latest"].empty();
    });
    EXPECT_EQ(read["version"], "263");
    EXPECT_EQ(read["instrument"], std::to_string(0x304050));  // the low three bytes of the MAC
    ASSERT_FALSE(read["latest"].empty());
    EXPECT_NE(read["items"].find("consumed True"), std::string::npos) << read["items"];
    EXPECT_GE(std::stod(read["refreshed-latest"]), std::stod(read["latest"]));

    // Our client in this process through the same port.
    kernel::clockStart(kernel::ClockMode::Real);
    history::uhhSetServerPort(static_cast<u16>(historyPort));
    history::UhhNavApi* nav = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    history::HeaderData* header = history::AllocHeaderData();
    EXPECT_EQ(history::GetHeaderData(nav, 0, -1, header, 0, 1000), 0);
    history::DrawData* draw = history::AllocDrawData(0, 0);
    EXPECT_EQ(history::WebGetDrawData(nav, 0, 100, -1, draw, 0, 1000, true, -1, 0, 0), 0);
    EXPECT_GT(draw->samples, 0);
    history::KillDrawData(draw);
    history::KillHeaderData(header);
    // A client that stays connected does not hold the instrument's stop up.
    history::UhhNavApi* staying = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(staying, nullptr);
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    history::KillUhhNav(staying);
    history::KillUhhNav(nav);
    kernel::clockShutdown();
}

// Four loopback clients that connect and say nothing hold every slot of the server: a further
// client, as the web's pages are, is still served (one of them gives its slot up), and each silent
// connection is closed once it has gone a minute without a request.
TEST(HistoryServer, SilentClientsDoNotShutOthersOut) {
    const int historyPort = apptest::freeLoopbackPort();
    apptest::RunningInstrument q("history = " + std::to_string(historyPort) + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_TRUE(serverListens(q));
    std::vector<std::unique_ptr<apptest::SilentClient>> silent;
    for (int i = 0; i < history::UhhSktServer::kSlots; ++i) {
        silent.push_back(std::make_unique<apptest::SilentClient>(historyPort));
        ASSERT_TRUE(silent.back()->connected());
        ASSERT_FALSE(q.process().readUntil("... UHH connected").empty()) << i;
    }
    std::map<std::string, std::string> read;
    int code = -1;
    // Generous: an idle connection gives its slot up after a few seconds.
    EXPECT_TRUE(apptest::waitUntil(std::chrono::seconds(90), [&] {
        read = pythonRead(historyPort, "", &code);
        return code == 0;
    })) << "the client was never served";
    EXPECT_EQ(read["version"], "263");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int closed = 0;
    for (auto& client : silent) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        closed += client->closedWithin(static_cast<int>(std::max<long>(1, left.count()))) ? 1 : 0;
    }
    EXPECT_EQ(closed, history::UhhSktServer::kSlots) << "every silent connection is closed in the end";
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
}

// Words of a Python read line after "N status S": item ends and first values, in pairs.
std::vector<std::pair<double, std::string>> pythonItems(const std::string& line) {
    std::istringstream in(line);
    std::string count, word, status;
    in >> count >> word >> status;
    std::vector<std::pair<double, std::string>> out;
    std::string end, value;
    while (in >> end >> value) out.emplace_back(std::stod(end), value);
    return out;
}

bool holdsText(const history::MessageSlot& m, const std::string& text) {
    std::vector<u8> wide;
    for (char c : text) wide.insert(wide.end(), {0, static_cast<u8>(c)});
    return std::search(m.body.begin(), m.body.end(), wide.begin(), wide.end()) != m.body.end();
}

// Group 1 at the fastest interval with two points of an AO2, set as the PC tool would.
void recordFast(const std::string& port) {
    constexpr const char* kMode = "0xE8000405";
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kMode, "2"}).code, 0);
    for (const char* interval : {"0xE7000205", "0xE7000207"})
        ASSERT_EQ(qmMaster({"set", port, kPassword, interval, "0", "i32"}).code, 0) << "0.125 sec";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE700020C", "257", "int"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xE700020D", "258", "int"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, kMode, "0"}).code, 0);
}

// The instrument up with its history server listening, recording group 1 as recordFast sets it.
::testing::AssertionResult recordsFast(apptest::RunningInstrument& q) {
    if (!q.up()) return ::testing::AssertionFailure() << q.startOutput();
    if (!serverListens(q)) return ::testing::AssertionFailure() << "the history server does not listen";
    recordFast(q.portText());
    if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "group 1 was not set up";
    return ::testing::AssertionSuccess();
}

// The clock an hour forward through the Time register (minutes of the day, in configuration), or
// back when that would cross midnight; the move in minutes.
int shiftClockAnHour(const std::string& port) {
    constexpr const char* kMode = "0xE8000405";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kMode, "2"}).code, 0);
    EXPECT_EQ(qmMaster({"write", port, kPassword, "124", "2"}).code, 0) << "Time Format: minutes";
    const int now = std::stoi(qmMaster({"regs", port, "123", "1"}).out);
    const int minutes = now + 60 < 24 * 60 ? 60 : -60;
    EXPECT_EQ(qmMaster({"write", port, kPassword, "123", std::to_string(now + minutes)}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kMode, "0"}).code, 0);
    return minutes;
}

// While it records: both clients read 100 items from the latest and from a given time, both ways,
// alike; the latest pseudo-time grows; with the clock an hour forward the clock time of the latest
// jumps an hour while its pseudo-time runs on, and "Time/Date changed" is among the newest messages.
TEST(HistoryServer, BothClientsReadAlikeWhileItRecordsAndAcrossAClockChange) {
    const int historyPort = apptest::freeLoopbackPort();
    apptest::RunningInstrument q(withAo2(historyPort));
    ASSERT_TRUE(recordsFast(q));
    const std::string port = q.portText();

    // 30 s of samples at 125 ms, then a moment later more.
    std::map<std::string, std::string> first;
    double earliest = -1;
    apptest::waitUntil(std::chrono::seconds(180), [&] {
        first = pythonRead(historyPort);
        if (first["latest"].empty()) return false;
        if (earliest < 0) earliest = std::stod(first["latest"]);
        return std::stod(first["latest"]) - earliest >= 30000;
    });
    ASSERT_FALSE(first["latest"].empty());
    const double latest = std::stod(first["latest"]);
    ASSERT_GE(latest - earliest, 30000) << "30 s recorded";
    std::map<std::string, std::string> later;
    apptest::waitUntil(std::chrono::seconds(60), [&] {
        later = pythonRead(historyPort);
        return !later["latest"].empty() && std::stod(later["latest"]) > latest;
    });
    EXPECT_GT(std::stod(later["latest"]), latest) << "the latest pseudo-time grows";

    // From a given time, both ways, 100 items of 125 ms: the Python client and ours alike.
    const double from = latest - 20000;
    std::ostringstream fromText;
    fromText.precision(17);
    fromText << from;
    auto read = pythonRead(historyPort, fromText.str());
    const auto forward = pythonItems(read["forward"]);
    const auto backward = pythonItems(read["backward"]);
    ASSERT_EQ(forward.size(), 100u) << read["forward"];
    ASSERT_EQ(backward.size(), 100u) << read["backward"];
    EXPECT_GT(forward.back().first, forward.front().first);
    EXPECT_LT(backward.back().first, backward.front().first);

    kernel::clockStart(kernel::ClockMode::Real);
    history::uhhSetServerPort(static_cast<u16>(historyPort));
    history::UhhNavApi* nav = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    history::HeaderData* header = history::AllocHeaderData();
    ASSERT_EQ(history::GetHeaderData(nav, 0, -1, header, 1, 125), 0);
    EXPECT_EQ(header->points, 2);
    history::DrawData* draw = history::AllocDrawData(0, 0);
    ASSERT_EQ(history::WebGetDrawData(nav, 0, 100, -1, draw, 0, 125, false, -1, 0, from), 0);
    ASSERT_EQ(draw->samples, 100);
    // The same items: each at its end in pseudo-time (the first drawn where the read began), with
    // the same first point's value.
    for (std::size_t i = 0; i < 100; ++i) {
        if (i > 0) EXPECT_EQ(draw->ptimes[i], forward[i].first) << "item " << i;
        EXPECT_EQ(std::to_string(draw->values[i * 2].value),
                  std::to_string(std::strtod(forward[i].second.c_str(), nullptr)))
            << "item " << i << " of the forward read";
    }
    history::KillDrawData(draw);
    history::KillHeaderData(header);
    history::KillUhhNav(nav);

    // The clock an hour forward: the latest item's clock time jumps by the hour, its pseudo-time
    // runs on.
    auto before = pythonRead(historyPort);
    const int moved = shiftClockAnHour(port);
    std::map<std::string, std::string> after = before;
    apptest::waitUntil(std::chrono::seconds(150), [&] {
        after = pythonRead(historyPort);
        return std::stod(after["latest"]) - std::stod(before["latest"]) >= 8000;
    });
    const double ran = std::stod(after["latest"]) - std::stod(before["latest"]);
    ASSERT_GE(ran, 8000) << "recording ran on";
    EXPECT_LT(ran, 600000) << "pseudo-time runs on without the hour";
    const double jump = std::stod(after["clock"]) - std::stod(before["clock"]) - ran;
    EXPECT_NEAR(jump, moved * 60000.0, 120000.0) << "the clock time of the latest moved by the hour";

    // Our client, new since: the change among the newest messages.
    nav = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    header = history::AllocHeaderData();
    draw = history::AllocDrawData(0, 0);
    ASSERT_EQ(history::GetHeaderData(nav, 0, -1, header, 1, 125), 0);
    int segments = 0;
    history::MessageData* messages = history::AllocMessageData(50, 4096);
    EXPECT_EQ(history::GetMessageData(nav, messages, 0, &segments, true, 0), 0);
    bool changed = false;
    for (int i = 0; i < messages->messageCount; ++i)
        changed = changed || holdsText(messages->messages[i], "Time/Date changed");
    EXPECT_TRUE(changed) << messages->messageCount << " messages";
    history::KillMessageData(messages);
    history::KillDrawData(draw);
    history::KillHeaderData(header);
    history::KillUhhNav(nav);
    kernel::clockShutdown();
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
}

// One sample as the independent decoder read it from the stopped instrument's drive.
struct Decoded {
    double clockTicks = 0;
    std::vector<double> values;  // value, status, value, status, ...
};

std::vector<Decoded> decodedSamples(const apptest::RunningInstrument& q) {
    std::vector<Decoded> out;
    for (const std::string& line : apptest::recordedLines(q, RECORDED_SAMPLES_SCRIPT)) {
        std::istringstream in(line);
        std::string kind;
        Decoded d;
        if (!(in >> kind >> d.clockTicks) || kind != "sample") continue;
        for (double v = 0; in >> v;) d.values.push_back(v);
        out.push_back(d);
    }
    return out;
}

// One item our client drew: where it ends in pseudo-time, that end's clock time (ms) as the server
// converts it, and its points' values there.
struct Drawn {
    double ptime = 0, clockMs = 0;
    std::vector<double> values;
    bool step = false;
};

// The items of a draw from index first on, each with the clock time of its end.
std::vector<Drawn> drawnItems(history::UhhNavApi* nav, const history::DrawData& d, int first, double endOffset) {
    std::vector<Drawn> out;
    for (int s = first; s < d.samples; ++s) {
        Drawn item;
        item.ptime = d.ptimes[static_cast<std::size_t>(s)] + endOffset;
        item.clockMs = history::convertPseudoToRealTime(nav, item.ptime);
        for (int p = 0; p < d.points; ++p)
            item.values.push_back(d.values[static_cast<std::size_t>(s * d.points + p)].value);
        item.step = d.values[static_cast<std::size_t>(s * d.points)].timeSegmentStep;
        out.push_back(item);
    }
    return out;
}

// Both outputs of the AO2 at v and 100 - v, waited for until the instrument measures them.
void setOutputs(const std::string& port, double v) {
    const char* const inputs[2] = {"0x8E000107", "0x8E010107"};
    const char* const measured[2] = {"0x8E000120", "0x8E010120"};
    for (int p = 0; p < 2; ++p) {
        std::ostringstream text, volts;
        text << (p == 0 ? v : 100 - v);
        volts << (p == 0 ? v : 100 - v) / 10;
        EXPECT_EQ(qmMaster({"set", port, kPassword, inputs[p], text.str(), "float"}).code, 0);
        EXPECT_EQ(apptest::awaited({"get", port, kPassword, measured[p], "float"}, volts.str()), volts.str());
    }
}

// The latest pseudo-time the Python client sees once it has grown by at least ms past since.
double latestAfter(int historyPort, double since, double ms) {
    double latest = -1;
    apptest::waitUntil(std::chrono::seconds(180), [&] {
        auto read = pythonRead(historyPort);
        if (!read["latest"].empty()) latest = std::stod(read["latest"]);
        return latest >= since + ms;
    });
    return latest;
}

// Our client, as the web's data cache uses it, reads 100 items back from the latest while the
// instrument records, and forward across a clock set an hour forward: the reading ends at the item
// of the time-segment step, whose clock time lies an hour on; after the stop every item read holds
// what the independent decoder finds on the drive at that item's clock time.
TEST(HistoryServer, OurClientsItemsMatchTheDriveAcrossAClockChange) {
    const int historyPort = apptest::freeLoopbackPort();
    apptest::RunningInstrument q(withAo2(historyPort));
    ASSERT_TRUE(recordsFast(q));
    const std::string port = q.portText();
    const double started = latestAfter(historyPort, 0, 0);
    ASSERT_GE(started, 0) << "group 1 records";
    for (double v : {10.0, 20.0, 35.0, 50.0}) setOutputs(port, v);
    const double settled = latestAfter(historyPort, started, 15000);
    ASSERT_GE(settled, started + 15000) << "over 100 items recorded";

    kernel::clockStart(kernel::ClockMode::Real);
    history::uhhSetServerPort(static_cast<u16>(historyPort));
    std::vector<Drawn> items;
    history::UhhNavApi* nav = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    history::HeaderData* header = history::AllocHeaderData();
    history::DrawData* draw = history::AllocDrawData(0, 0);
    ASSERT_EQ(history::GetHeaderData(nav, 0, -1, header, 0, 125), 0);
    ASSERT_EQ(history::WebGetDrawData(nav, 0, 100, -1, draw, 0, 125, true, -1, 0, 0), 0);
    EXPECT_EQ(draw->samples, 100) << "100 items back from the latest";
    EXPECT_EQ(draw->points, 2);
    for (int s = 1; s < draw->samples; ++s) EXPECT_EQ(draw->ptimes[s], draw->ptimes[s - 1] - 125) << "item " << s;
    const std::vector<Drawn> latest = drawnItems(nav, *draw, 0, 0);
    items.insert(items.end(), latest.begin(), latest.end());
    ASSERT_FALSE(latest.empty());
    const double beforeChange = latest.front().ptime;
    // Forward from the latest there is nothing newer: no item, and no failure.
    ASSERT_EQ(history::GetHeaderData(nav, 0, -1, header, 1, 125), 0);
    EXPECT_EQ(history::WebGetDrawData(nav, 0, 100, -1, draw, 0, 125, true, -1, 0, 0), 0);
    EXPECT_EQ(draw->samples, 0);

    const int moved = shiftClockAnHour(port);
    for (double v : {65.0, 80.0}) setOutputs(port, v);
    ASSERT_GE(latestAfter(historyPort, beforeChange, 12000), beforeChange + 12000) << "recording ran on";

    // Forward from a whole item before the change: items up to the step's, whose clock time jumps.
    const double from = std::floor((beforeChange - 5000) / 125) * 125;
    ASSERT_EQ(history::GetHeaderData(nav, 0, -1, header, 1, 125), 0);
    ASSERT_EQ(history::WebGetDrawData(nav, 0, 350, -1, draw, 0, 125, false, -1, 0, from), 0);
    ASSERT_GT(draw->samples, 1);
    EXPECT_LT(draw->samples, 350) << "the reading ends at the step";
    const int last = draw->samples - 1;
    EXPECT_TRUE(draw->values[static_cast<std::size_t>(last * draw->points)].timeSegmentStep);
    EXPECT_EQ(draw->ptimes[0], from);
    const double ran = draw->ptimes[last] - draw->ptimes[0];
    EXPECT_NEAR(draw->rtimes[last] - draw->rtimes[0] - ran, moved * 60000.0, 120000.0)
        << "the clock time of the step's item moved by the hour";
    EXPECT_LT(ran, 60000) << "pseudo-time runs on without the hour";
    // The first item's value is the one at its end, an interval after the time it is drawn at.
    const std::vector<Drawn> forward = drawnItems(nav, *draw, 1, 0);
    ASSERT_FALSE(forward.empty());
    EXPECT_TRUE(forward.back().step);
    items.insert(items.end(), forward.begin(), forward.end());

    // Back from the latest again: 100 items of the new segment, or up to the step.
    ASSERT_EQ(history::GetHeaderData(nav, 0, -1, header, 0, 125), 0);
    ASSERT_EQ(history::WebGetDrawData(nav, 0, 100, -1, draw, 0, 125, true, -1, 0, 0), 0);
    ASSERT_GT(draw->samples, 0);
    EXPECT_GT(draw->ptimes[0], beforeChange + 12000 - 125) << "the latest of the refreshed history";
    const std::vector<Drawn> after = drawnItems(nav, *draw, 0, 0);
    items.insert(items.end(), after.begin(), after.end());
    history::KillDrawData(draw);
    history::KillHeaderData(header);
    history::KillUhhNav(nav);
    kernel::clockShutdown();
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();

    // Each item holds the last sample recorded at or before its end's clock time (a cycle late
    // leaves an item on the sample before); the run lasts minutes, so clock times do not repeat.
    // The step's item ends on the new file's leader, a tick before its first sample, and the
    // outputs stood still across the change: it holds that sample's values.
    const std::vector<Decoded> decoded = decodedSamples(q);
    ASSERT_FALSE(decoded.empty());
    std::set<double> values;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const double ticks = items[i].clockMs / 125;
        const Decoded* at = nullptr;
        for (const Decoded& d : decoded) {
            if (items[i].step ? d.clockTicks == ticks + 1
                              : d.clockTicks <= ticks && ticks - d.clockTicks < 8 * 10 &&
                                    (at == nullptr || d.clockTicks > at->clockTicks))
                at = &d;
        }
        ASSERT_NE(at, nullptr) << "item " << i << " at " << items[i].clockMs << " ms has a sample on the drive";
        ASSERT_EQ(at->values.size(), 2 * items[i].values.size()) << "item " << i;
        for (std::size_t p = 0; p < items[i].values.size(); ++p)
            EXPECT_DOUBLE_EQ(items[i].values[p], at->values[2 * p]) << "item " << i << " point " << p + 1;
        values.insert(items[i].values[0]);
    }
    EXPECT_GE(values.size(), 3u) << "the items saw the outputs change";
}

}  // namespace
