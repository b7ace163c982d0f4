// Recorded history and messages of the real instrument over curl: group 1 records an AI2's two
// points every second while their signals change, from a configuration made while they move; its
// interval becomes 5 s while the older file holds samples, and the instrument stops and starts
// again. The instrument is stopped (SIGSTOP) for a moment now and then while it records, so that
// late engine cycles stamp samples off the interval's grid and skip grid points, as a loaded host
// makes them. "hgroupsh" and "hgroupsd" page to the end of the history, across the change and the
// start, and back; every value they hand out, at the time the page gives it, is the value the
// independent decoder reads from the drive's files in force then, measured before its next sample
// was due (null where its status is not Ok or nothing was measured), no time is paged twice and no
// recorded sample is left out. A note and a signature (signer and authoriser, UTF-8 title and
// note) appear in "messages", which filters by category and limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recorded_history.h"
#include "testsupport/build_paths.h"
#include "waiting.h"
#include "web_instrument.h"

namespace {

using apptest::curl;
using apptest::keys;
using apptest::kWebPassword;
using apptest::qmMaster;
using nlohmann::ordered_json;

constexpr int kSignatureCategory = 64;
// Each stretch: at 1 s, at 5 s after the change, after the start; more than a page of 100 samples
// at the view's 1 s in all, so that paging crosses pages.
constexpr auto kAtOneSecond = std::chrono::seconds(50);
constexpr auto kAtFiveSeconds = std::chrono::seconds(40);
constexpr auto kAfterTheStart = std::chrono::seconds(30);
constexpr int kFiveSeconds = 5;  // the interval enumeration ("rec_rate")
constexpr double kMillisecondsPerTick = 125.0;
constexpr int kPageSamples = 100;  // a page spans 100 intervals of the view
constexpr char kViewLimit[] = "No older page in this view: it holds 7 pages at most";
// Stops of the instrument while it records: longer than the interval, so that a grid point is due
// within each and the cycle after it is late.
const std::vector<std::chrono::milliseconds> kStopsAtOneSecond = {std::chrono::milliseconds(1600),
                                                                  std::chrono::milliseconds(2700)};
const std::vector<std::chrono::milliseconds> kStopsAtFiveSeconds = {std::chrono::milliseconds(5600)};

struct Page {
    std::string stime, etime;
    std::vector<std::optional<double>> data;  // none: null
    bool operator==(const Page&) const = default;
};

// What a file of the two points holds: its start, then its reference (in force from the start),
// then its samples; a time in ms to the values (none where the status is not Ok), whether it is a
// sample of its own, and when its file's next sample was due after it.
struct Recorded {
    using Values = std::vector<std::optional<double>>;
    struct Event {
        Values values;
        bool sample = false;
        long long due = 0;
    };
    std::map<long long, Event> events;
    std::vector<std::pair<long long, long long>> spans;  // each file's start to its last sample
    int late = 0;  // samples that came later than one interval after the one before
};

class WebHistoryProcess : public apptest::WebInstrumentTest {
protected:
    std::string boardSections() const override { return ai2(0); }
    // The AI2 in slot 0 with signals that differ at each step k.
    static std::string ai2(int k) {
        std::ostringstream s;
        s << "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV " << (k % 20) * 0.5 << "\"\npoint_1 = \"mV "
          << 9.0 - (k % 9) << "\"\n";
        return s.str();
    }
    void SetUp() override {
        WebInstrumentTest::SetUp();
        if (HasFatalFailure()) return;
        // The inputs' filters are still settling on the first step when the configuration starts
        // the group's new file: its reference (the values at that moment) is not its first sample.
        changeSignals(1);
        configure({{"set", "0xE7000205", "3", "i32"},  // Interval A and B: 1 sec
                   {"set", "0xE7000207", "3", "i32"},
                   {"set", "0xE700020C", "257", "int"},  // points 1.1 and 1.2
                   {"set", "0xE700020D", "258", "int"}});
        const std::string port = q().portText();
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"webuser", port, kWebPassword, "5", "Signer", "sign123", "Signing"},
                 {"webuser", port, kWebPassword, "6", "Approver", "appr123", "Authorising"},
                 {"manage", port, kWebPassword, "RequireSigning", "1"},
                 {"manage", port, kWebPassword, "RequireAuthorization", "1"}}) {
            ASSERT_EQ(qmMaster(command).code, 0) << command[0] << " " << command[3];
        }
    }
    std::string jar() const { return dir_.str() + "/jar"; }
    ordered_json api(const std::string& path) const { return get(jar(), "/api/v1/instruments/1/" + path); }
    // The signing form, posted as the page posts it.
    ordered_json sign(const std::string& signerPassword) const {
        return apptest::body(curl({"-b", jar(), "--data-urlencode", "su=Signer", "--data-urlencode",
                                   "sp=" + signerPassword, "--data-urlencode", "au=Approver", "--data-urlencode",
                                   "ap=appr123", "--data-urlencode", "title=Pr\u00FCfung", "--data-urlencode",
                                   "note=Charge 7 bei 80 \u00B0C", https("/api/v1/instruments/1/signing")}));
    }
    void changeSignals(int k) {
        q().writeBoard(web().ports() + ai2(k));
        q().process().signal(SIGUSR2);
    }
    // Changes the signals every two seconds for the time given (a pace, not a wait for anything),
    // and stops the instrument for each of the stops, spread over the stretch.
    void recordFor(std::chrono::seconds stretch, const std::vector<std::chrono::milliseconds>& stops = {}) {
        const auto begin = std::chrono::steady_clock::now();
        std::size_t stopped = 0;
        while (std::chrono::steady_clock::now() < begin + stretch) {
            changeSignals(++step_);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const auto due = begin + stretch * static_cast<int>(stopped + 1) / static_cast<int>(stops.size() + 1);
            if (stopped < stops.size() && std::chrono::steady_clock::now() >= due) {
                ASSERT_EQ(::kill(q().process().pid(), SIGSTOP), 0);
                std::this_thread::sleep_for(stops[stopped++]);
                ASSERT_EQ(::kill(q().process().pid(), SIGCONT), 0);
            }
        }
    }
    // The page, or none with the reply's error.
    std::optional<Page> page(int direction, std::string* error = nullptr) const {
        const ordered_json reply = api("hgroupsd?group=0&direction=" + std::to_string(direction));
        if (reply.contains("error")) {
            if (error != nullptr) *error = reply["error"];
            return std::nullopt;
        }
        EXPECT_EQ(keys(reply),
                  (std::vector<std::string>{"stime", "data", "etime", "rec_rate", "local_stime", "local_etime",
                                            "local_offset", "local_offsets", "inst_status"}))
            << reply.dump().substr(0, 400);
        EXPECT_EQ(reply.value("rec_rate", -1), kFiveSeconds);
        Page p{reply.value("stime", ""), reply.value("etime", ""), {}};
        for (const auto& v : reply.value("data", ordered_json::array()))
            p.data.push_back(v.is_null() ? std::nullopt : std::optional<double>(v.get<double>()));
        return p;
    }

    testsupport::TempDir dir_;
    int step_ = 1;
};

// The decoder's reading of the stopped instrument's files of the two points (before the
// configuration the group recorded without points).
Recorded recorded(const apptest::RunningInstrument& q) {
    Recorded r;
    long long start = 0, last = -1;
    bool twoPoints = false;
    std::vector<long long> times;  // of the file's events
    // A file's interval: the step between most of its samples; its events' next sample is due
    // one interval after each, the reference's at the file's first sample.
    auto close = [&] {
        if (twoPoints && last >= start) r.spans.emplace_back(start, last);
        std::map<long long, int> steps;
        for (std::size_t i = 2; i < times.size(); ++i) ++steps[times[i] - times[i - 1]];
        long long interval = 0;
        for (const auto& [step, count] : steps) {
            if (interval == 0 || count > steps[interval]) interval = step;
        }
        for (std::size_t i = 0; i < times.size(); ++i) {
            Recorded::Event& e = r.events[times[i]];
            e.due = i == 0 ? (times.size() > 1 ? times[1] : times[0] + interval) : times[i] + interval;
            if (i > 1 && interval > 0 && times[i] - times[i - 1] > interval) ++r.late;
        }
        times.clear();
    };
    for (const std::string& line : apptest::recordedLines(q, RECORDED_SAMPLES_SCRIPT)) {
        std::istringstream in(line);
        std::string kind;
        double ticks = 0, value = 0;
        int status = 0;
        in >> kind >> ticks;
        const long long ms = std::llround(ticks * kMillisecondsPerTick);
        if (kind == "start") {
            close();
            start = ms;
            last = -1;
            twoPoints = false;
        }
        if (kind != "sample" && kind != "reference") continue;
        Recorded::Values values;
        while (in >> value >> status) values.push_back(status == 0 ? std::optional<double>(value) : std::nullopt);
        twoPoints = values.size() == 2;
        if (!twoPoints) continue;
        // A file's reference holds the values at its start: they are in force from there.
        const long long at = kind == "reference" ? start : ms;
        r.events[at] = {values, kind == "sample", 0};
        times.push_back(at);
        if (kind == "sample") last = ms;
    }
    close();
    return r;
}

TEST_F(WebHistoryProcess, PagesAreTheFilesValuesAndMessagesHoldTheSignature) {
    recordFor(kAtOneSecond, kStopsAtOneSecond);
    configure({{"set", "0xE7000205", "5", "i32"}});  // Interval A: 5 secs, the older file holding samples
    recordFor(kAtFiveSeconds, kStopsAtFiveSeconds);
    ASSERT_EQ(q().stop(SIGTERM), 0);
    ASSERT_TRUE(q().restart());
    recordFor(kAfterTheStart);
    // Logged in now (once the server listens again): a session ends 30 s after its last request.
    ASSERT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        return login("Engineer", kWebPassword, jar()).find("home.html") != std::string::npos;
    }));
    const ordered_json header = api("hgroupsh?group=0&interval=1");
    EXPECT_EQ(keys(header), (std::vector<std::string>{"desc", "spanh", "spanl", "color", "inst_status"}))
        << header.dump();
    ASSERT_TRUE(header.contains("desc")) << header.dump();
    ASSERT_EQ(header["desc"].size(), 2u) << header.dump();

    // Older pages to the end of history, which the next request says, and back to the newest.
    std::vector<Page> older;
    std::string past;
    for (int k = 0; k < 8; ++k) {
        std::optional<Page> next = page(0, &past);
        if (!next) break;
        older.push_back(*next);
    }
    // A late sample that the next one would hide begins a page of its own: on a loaded host, with
    // late cycles of its own, the view's 7 pages may end the walk before the oldest sample.
    if (past != kViewLimit) EXPECT_EQ(past, "No more history available");
    ASSERT_GE(older.size(), 3u) << "the history spans pages across the change and the start";
    for (std::size_t k = older.size() - 1; k-- > 0;) EXPECT_EQ(page(1), older[k]) << "page " << k;

    // Signed by the signer, authorised by the approver; a wrong password signs nothing.
    EXPECT_EQ(sign("wrong")["error"], "Signing error");
    const ordered_json signature = sign("sign123");
    EXPECT_EQ(keys(signature), std::vector<std::string>{"inst_status"}) << signature.dump();
    EXPECT_EQ(keys(api("groups/notes?group=0&send=Ofen%202%3A%2080%20%C2%B0C")),
              std::vector<std::string>{"inst_status"});
    const std::string signed_ = "Pr\u00FCfung,Charge 7 bei 80 \u00B0C";
    ordered_json messages;
    const bool found = apptest::waitUntil(apptest::kAwaitBound, [&] {
        messages = api("messages?group=0&category=64");
        bool listed = false;
        for (const auto& m : messages.value("messages", ordered_json::array())) {
            const std::string text = m["message"];
            listed = listed || (m["type"] == kSignatureCategory && text.ends_with(signed_) &&
                                text.find("Signer") != std::string::npos && text.find("Approver") != std::string::npos);
        }
        return listed;
    });
    EXPECT_TRUE(found) << messages.dump();
    for (const auto& m : messages["messages"]) EXPECT_EQ(m["type"], kSignatureCategory) << m.dump();
    // The note was sent after the signature: it is in the file only once the recording task has
    // taken it, which may be after the signature was read.
    ordered_json all;
    const bool note = apptest::waitUntil(apptest::kAwaitBound, [&] {
        all = api("messages?group=0");
        bool listed = false;
        for (const auto& m : all.value("messages", ordered_json::array()))
            listed = listed || m["message"].get<std::string>().ends_with("Engineer,Ofen 2: 80 \u00B0C");
        return listed;
    });
    EXPECT_TRUE(note) << all.dump();
    EXPECT_GE(all["messages"].size(), 2u);
    EXPECT_EQ(api("messages?group=0&limit=1").value("messages", ordered_json::array()).size(), 1u);

    // Every paged value is the files' value in force at the time the page gives it (counted back
    // from its newest sample, one of its 100 intervals apart), as float32, measured before the next
    // sample was due; null where that was not recorded Ok or nothing was measured.
    EXPECT_EQ(q().stop(SIGTERM), 0);
    const Recorded files = recorded(q());
    ASSERT_FALSE(files.events.empty());
    EXPECT_GE(files.late, static_cast<int>(kStopsAtOneSecond.size() + kStopsAtFiveSeconds.size()))
        << "samples a late cycle took";
    std::size_t compared = 0;
    std::vector<long long> times;  // every paged time, newest first
    std::set<long long> shown;     // the events whose values a page shows
    for (const Page& p : older) {
        const double etime = std::stod(p.etime);
        const double interval = (etime - std::stod(p.stime)) / kPageSamples;
        for (std::size_t s = 0; 2 * s + 1 < p.data.size(); ++s) {
            const long long at = std::llround(etime - static_cast<double>(s) * interval);
            times.push_back(at);
            auto it = files.events.upper_bound(at);
            ASSERT_NE(it, files.events.begin()) << "paged at " << at << ", before anything recorded";
            --it;
            // Within a file and before the next sample was due the value in force is the file's;
            // between files (the instrument down, the slack before a file's first sample) and past
            // the due time (grid points a late cycle skipped) nothing was measured: no value.
            const bool within = std::any_of(files.spans.begin(), files.spans.end(),
                                            [&](const auto& span) { return span.first <= at && at <= span.second; });
            const bool measured = within && at < it->second.due;
            if (measured) shown.insert(it->first);
            for (std::size_t v = 0; v < 2; ++v) {
                const std::optional<double>& paged = p.data[2 * s + v];
                const std::optional<double>& wanted = it->second.values[v];
                if (!measured) {
                    EXPECT_FALSE(paged.has_value() && within)
                        << "a value at " << at << ", where nothing was measured (recorded at " << it->first
                        << ", the next due at " << it->second.due << ") point " << v + 1;
                    // Between files nothing newer is shown: no value, or the older file's last.
                    if (paged && !within) {
                        EXPECT_TRUE(wanted && static_cast<float>(*paged) == static_cast<float>(*wanted))
                            << "at " << at << " between files (recorded at " << it->first << ") point " << v + 1;
                    }
                    continue;
                }
                // A file's reference holds what was measured at its start, before its first sample:
                // a grid point between the two (the first sample came late) may show it or no value.
                if (!it->second.sample && !paged) continue;
                EXPECT_EQ(paged.has_value(), wanted.has_value())
                    << "at " << at << " (recorded at " << it->first << ") point " << v + 1;
                if (paged && wanted) {
                    EXPECT_EQ(static_cast<float>(*paged), static_cast<float>(*wanted))
                        << "at " << at << " (recorded at " << it->first << ") point " << v + 1;
                }
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 100u);
    // No time paged twice, and every sample recorded since the first of the two points is shown at
    // a paged time before the next one was due.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i], times[i - 1]) << "after " << times[i - 1];
    ASSERT_FALSE(times.empty());
    for (const auto& [at, event] : files.events) {
        if (!event.sample || at < times.back() || at > times.front()) continue;
        EXPECT_TRUE(shown.contains(at)) << "the values recorded at " << at << " are on no page";
    }
}

}  // namespace
