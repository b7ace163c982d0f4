// Recorded history and messages of the real instrument over curl: group 1 records an AI2's two
// points every second while their signals change, from a configuration made while they move;
// "hgroupsh" and "hgroupsd" page to the end of the history and back, and every value they hand out
// is the value the independent decoder reads from the drive's files for the same time. A note and
// a signature (signer and authoriser, UTF-8 title and note) appear in "messages", which filters by
// category and limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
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
// More than one page of 100 samples at 1 s, so that paging crosses pages.
constexpr auto kRecording = std::chrono::seconds(130);
constexpr double kMillisecondsPerTick = 125.0;
constexpr double kIntervalMilliseconds = 1000.0;

struct Page {
    std::string stime, etime;
    std::vector<double> data;
    bool operator==(const Page&) const = default;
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
    // Changes the signals every two seconds while the group records (a pace, not a wait for
    // anything).
    void record() {
        const auto until = std::chrono::steady_clock::now() + kRecording;
        for (int k = 2; std::chrono::steady_clock::now() < until; ++k) {
            changeSignals(k);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    Page page(int direction) const {
        const ordered_json reply = api("hgroupsd?group=0&direction=" + std::to_string(direction));
        EXPECT_EQ(keys(reply), (std::vector<std::string>{"stime", "data", "etime", "rec_rate", "inst_status"}))
            << reply.dump().substr(0, 400);
        EXPECT_EQ(reply.value("rec_rate", -1), 3);
        Page p{reply.value("stime", ""), reply.value("etime", ""), {}};
        for (const auto& v : reply.value("data", ordered_json::array()))
            p.data.push_back(v.is_null() ? NAN : v.get<double>());
        return p;
    }

    testsupport::TempDir dir_;
};

// The decoder's samples of the two points in the stopped instrument's files, each file's reference
// among them (the virtual sample before its first one): time in milliseconds to the values.
std::map<long long, std::vector<double>> recordedSamples(const apptest::RunningInstrument& q) {
    std::map<long long, std::vector<double>> samples;
    for (const std::string& line : apptest::recordedLines(q, RECORDED_SAMPLES_SCRIPT)) {
        std::istringstream in(line);
        std::string kind;
        double ticks = 0, value = 0, status = 0;
        in >> kind >> ticks;
        if (kind != "sample" && kind != "reference") continue;
        std::vector<double> values;
        while (in >> value >> status) values.push_back(value);
        // Before the configuration the group recorded without points.
        if (values.size() == 2) samples[std::llround(ticks * kMillisecondsPerTick)] = values;
    }
    return samples;
}

TEST_F(WebHistoryProcess, PagesAreTheFilesValuesAndMessagesHoldTheSignature) {
    record();
    // Logged in now: a session ends 30 s after its last request.
    ASSERT_NE(login("Engineer", kWebPassword, jar()).find("home.html"), std::string::npos);
    const ordered_json header = api("hgroupsh?group=0&interval=1");
    EXPECT_EQ(keys(header), (std::vector<std::string>{"desc", "spanh", "spanl", "color", "inst_status"}))
        << header.dump();
    ASSERT_TRUE(header.contains("desc")) << header.dump();
    ASSERT_EQ(header["desc"].size(), 2u) << header.dump();

    // Older pages to the end of history (the last one then repeats), and back to the newest.
    std::vector<Page> older = {page(0)};
    for (int k = 0; k < 7; ++k) {
        Page next = page(0);
        if (next == older.back()) break;
        older.push_back(next);
    }
    ASSERT_GE(older.size(), 2u) << "the history spans more than one page";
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

    // Every paged value is the files' value in force at the same time, as float32.
    EXPECT_EQ(q().stop(SIGTERM), 0);
    const std::map<long long, std::vector<double>> files = recordedSamples(q());
    ASSERT_FALSE(files.empty());
    std::size_t compared = 0;
    std::size_t inForce = 0;  // paged times without a sample of their own
    for (const Page& p : older) {
        const double etime = std::stod(p.etime);
        for (std::size_t s = 0; 2 * s + 1 < p.data.size(); ++s) {
            const long long at = std::llround(etime - static_cast<double>(s) * kIntervalMilliseconds);
            // The value in force at that time: the last sample recorded at or before it. The oldest
            // page ends at the configuration, on the new file's reference.
            auto it = files.upper_bound(at);
            ASSERT_NE(it, files.begin()) << "paged at " << at << ", before anything recorded";
            --it;
            if (it->first != at) ++inForce;
            ASSERT_EQ(it->second.size(), 2u);
            for (std::size_t v = 0; v < 2; ++v) {
                const auto paged = static_cast<float>(p.data[2 * s + v]);
                // The newest sample read at the live end may still show the value in force before it.
                if (&p == &older.front() && s == 0 && p.data.size() > 2 + v &&
                    paged == static_cast<float>(p.data[2 + v]))
                    continue;
                EXPECT_EQ(paged, static_cast<float>(it->second[v]))
                    << "at " << at << " (sample of " << it->first << ") point " << v + 1;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 100u);
    EXPECT_LT(inForce, compared / 10) << "the pages' times are the samples' own";
}

}  // namespace
