// The JSON API of the real instrument over curl: an AI2 and a virtual channel in group 1, two web
// users loaded by the Modbus master, one without and one with Archiving Control, Alarm Acknowledge
// and Batch Control. Every endpoint answers its members in order with "inst_status" last, the live
// values are the channels' values as the master reads them, the user without a right gets the
// slave's refusal and changes nothing, the one with it changes the parameters, and the history of
// group 1 holds the note and the audit trail naming the web users. A change answered is on the
// host's disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recorded_history.h"
#include "web_instrument.h"

namespace {

using apptest::awaited;
using apptest::keys;
using apptest::kWebPassword;
using apptest::qmMaster;
using nlohmann::ordered_json;

constexpr const char* kArchiveTo = "0xEA000400";
constexpr const char* kBatch1Active = "0xF1000004";
constexpr const char* kBatch1Data1 = "0xF1000012";

class WebApiProcess : public apptest::WebInstrumentTest {
protected:
    std::string boardSections() const override {
        return "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 4.25\"\npoint_1 = \"mV 2.5\"\n";
    }
    void SetUp() override {
        WebInstrumentTest::SetUp();
        if (HasFatalFailure()) return;
        configure({{"set", "0xE700020C", "257", "int"},   // group 1: point 1.1,
                   {"set", "0xE700020D", "258", "int"},   // point 1.2
                   {"set", "0xE700020E", "8449", "int"},  // and virtual channel 1
                   {"settext", "0xE6000100", "Ofen"},
                   {"set", "0xE8000B00", "1", "int"},  // a batch per group
                   {"set", "0xF1000005", "1", "int"}}  // batch 1 Start/Stop
        );
        const std::string port = q().portText();
        ASSERT_EQ(qmMaster({"webuser", port, kWebPassword, "5", "Viewer", "view123"}).code, 0);
        ASSERT_EQ(qmMaster({"webuser", port, kWebPassword, "6", "Lead", "lead123", "ArchivingControl",
                            "AlarmAcknowledge", "BatchControl"})
                      .code,
                  0);
        ASSERT_NE(login("Viewer", "view123", viewer_.str() + "/jar").find("home.html"), std::string::npos);
        ASSERT_NE(login("Lead", "lead123", lead_.str() + "/jar").find("home.html"), std::string::npos);
    }
    ordered_json viewer(const std::string& path) const { return get(viewer_.str() + "/jar", path); }
    ordered_json lead(const std::string& path) const { return get(lead_.str() + "/jar", path); }
    std::string master(const char* cisp) const { return qmMaster({"get", q().portText(), kWebPassword, cisp}).out; }

    testsupport::TempDir viewer_;
    testsupport::TempDir lead_;
};

TEST_F(WebApiProcess, EveryEndpointAnswersItsMembersInOrder) {
    struct Case {
        const char* path;
        std::vector<std::string> members;
    };
    const Case cases[] = {
        {"/api", {"api"}},
        {"/api/v1", {"version"}},
        {"/api/v1/instruments", {"info"}},
        {"/api/v1/instruments/1/system", {"sys_alms", "groups"}},
        {"/api/v1/instruments/1/status", {}},
        {"/api/v1/instruments/1/archivectrl", {"last_time", "status"}},
        {"/api/v1/instruments/1/rack", {"slots", "fitted"}},
        {"/api/v1/instruments/1/alarms", {"system", "process"}},
        {"/api/v1/instruments/1/groups", {"count", "groups"}},
        {"/api/v1/instruments/1/rtgroups?group=0",
         {"timestamp", "color", "status", "pv", "spanh", "spanl", "desc", "units", "res"}},
        {"/api/v1/instruments/1/groups/alarms?group=0", {"alarms"}},
        {"/api/v1/instruments/1/groups/notes?group=0", {"notes"}},
        {"/api/v1/instruments/1/batches", {"scope", "batches"}},
        {"/api/v1/instruments/1/batches/scope", {"scope"}},
        {"/api/v1/instruments/1/batchctrl?group=0", {"desc", "mode", "status", "on_new_clear", "fields"}},
        {"/api/v1/instruments/1/messages/categories", {"categories"}},
        {"/api/v1/instruments/1/signing/config", {"signing", "authorisation"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> members = c.members;
        members.push_back("inst_status");
        const ordered_json reply = viewer(c.path);
        EXPECT_EQ(keys(reply), members) << c.path << "\n" << reply.dump();
    }
    const ordered_json batches = viewer("/api/v1/instruments/1/batches");
    ASSERT_EQ(batches["batches"].size(), 1u) << batches.dump();  // group 1 alone records
    EXPECT_EQ(keys(batches["batches"][0]),
              (std::vector<std::string>{"mode", "desc", "index", "status", "started", "duration", "f1title",
                                        "f1content", "classid", "instanceid"}));
    EXPECT_EQ(batches["inst_status"]["username"], "Viewer");
}

TEST_F(WebApiProcess, LiveValuesAreTheChannelsValues) {
    const std::string port = q().portText();
    awaited({"float", port, "256"}, apptest::near(4.25, 0.01));
    awaited({"float", port, "257"}, apptest::near(2.5, 0.01));
    // The inputs carry noise and a loaded host can let a new reading in between the master's read
    // and the page's: the page is compared with readings the master saw both before and after it.
    auto readings = [&] {
        return std::vector<std::string>{apptest::polledMaster({"float", port, "256"}).out,
                                        apptest::polledMaster({"float", port, "257"}).out};
    };
    std::vector<std::string> before, after;
    ordered_json live;
    for (int attempt = 0; attempt < 20 && (before.empty() || before != after); ++attempt) {
        before = readings();
        live = viewer("/api/v1/instruments/1/rtgroups?group=0");
        after = readings();
    }
    ASSERT_EQ(before, after) << "the readings never held still across a page read";
    ASSERT_EQ(live["pv"].size(), 3u) << live.dump();
    EXPECT_FLOAT_EQ(live["pv"][0].get<float>(), std::stof(before[0])) << live.dump();
    EXPECT_FLOAT_EQ(live["pv"][1].get<float>(), std::stof(before[1])) << live.dump();
    EXPECT_EQ(live["desc"][2], "Ofen");
    EXPECT_EQ(live["status"][0], "Ok");
}

TEST_F(WebApiProcess, RightsAreTheSlavesAndTheAuditTrailNamesTheWebUser) {
    struct Case {
        const char* command;
        const char* readBack;  // null: nothing to read back
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"/api/v1/instruments/1/archivestart?dest=1&type=0", kArchiveTo, "0", "1"},
        {"/api/v1/instruments/1/batchstart?group=0", kBatch1Active, "0", "1"},
        {"/api/v1/instruments/1/groups/alarmack?group=0", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        if (c.readBack != nullptr) ASSERT_EQ(master(c.readBack), c.before) << c.command;
        const ordered_json refused = viewer(c.command);
        const std::string error = refused.value("error", "");
        EXPECT_TRUE(error == "Access denied" || error == "Parameter not available")
            << c.command << " " << refused.dump();
        EXPECT_EQ(keys(refused).back(), "inst_status");
        if (c.readBack != nullptr) EXPECT_EQ(master(c.readBack), c.before) << c.command << ": nothing changes";

        const ordered_json done = lead(c.command);
        EXPECT_EQ(keys(done), std::vector<std::string>{"inst_status"}) << c.command << " " << done.dump();
        if (c.readBack != nullptr) {
            EXPECT_EQ(awaited({"get", q().portText(), kWebPassword, c.readBack}, c.after), c.after) << c.command;
        }
    }
    // Any user may write a note, sent as UTF-8.
    EXPECT_EQ(keys(viewer("/api/v1/instruments/1/groups/notes?group=0&send=Ofen%202%3A%2080%20%C2%B0C")),
              std::vector<std::string>{"inst_status"});

    EXPECT_EQ(q().stop(SIGTERM), 0);
    const std::vector<std::string> events = apptest::recordedEvents(q());
    std::string all;
    for (const std::string& e : events) all += e + "\n";
    const auto has = [&](const std::string& part) {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.find(part) != std::string::npos; });
    };
    // The audit trail names the web user with each change and the acknowledgement; the note
    // carries its writer's name.
    for (const char* line : {"message 128 Lead,Network.Demand.Archive To USB>FTP Server",
                             "message 128 Lead,Batch.1..Start No>Yes", "message 16 Batch Start Lead",
                             "message 128 Lead,Group.1.Alarm.Acknowledge", "message 8 Viewer,Ofen 2: 80 \u00B0C"}) {
        EXPECT_TRUE(std::find(events.begin(), events.end(), line) != events.end()) << line << "\n" << all;
    }
    // The refused user changed nothing.
    for (const char* part : {"Viewer,Network", "Viewer,Batch", "Viewer,Group", "Batch Start Viewer"}) {
        EXPECT_FALSE(has(part)) << part << "\n" << all;
    }
}

// In the test mode that drops every memory write not yet synced when the process ends, as a host
// power loss would: a web change goes through the session's own Modbus connection, whose answer waits
// until the store has put it on the host's disk, so the instrument killed right after the answer
// comes back with it.
class WebApiHostLoss : public WebApiProcess {
protected:
    void SetUp() override {
        setenv("QM_TEST_DROP_UNSYNCED", "1", 1);
        WebApiProcess::SetUp();
        unsetenv("QM_TEST_DROP_UNSYNCED");
    }
    std::string field() const { return qmMaster({"get", q().portText(), kWebPassword, kBatch1Data1, "text"}).out; }
};

TEST_F(WebApiHostLoss, AStoredFieldAnsweredAsWrittenSurvivesAKillRightAfter) {
    ASSERT_EQ(field(), "Data 1");
    const ordered_json done = lead("/api/v1/instruments/1/batchstore?group=0&field1=Kiln%203");
    EXPECT_EQ(keys(done), std::vector<std::string>{"inst_status"}) << done.dump();
    q().stop(SIGKILL);
    ASSERT_TRUE(q().restart()) << q().startOutput();
    EXPECT_EQ(field(), "Kiln 3");
}

}  // namespace
