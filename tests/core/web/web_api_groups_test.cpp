// The group endpoints of the JSON API on a fixture instrument: member order and values, the live
// values' walk, filter and stop, channel alarms and their acknowledgement, notes written as UTF-8,
// and the slave's refusals as the answer.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "alarm/channel_alarm.h"
#include "blockgen/io_module.h"
#include "blockgen/qv_group.h"
#include "blockgen/virtualchan.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "model/instances.h"
#include "qv_web/web_uri.h"
#include "web_api_fixture.h"

namespace {

using namespace std::chrono_literals;

using nlohmann::ordered_json;

qv_group_nv_t& groupNv(u8 g) { return *reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(0xE7, g))); }
qv_group_ram_t& groupRam(u8 g) { return *reinterpret_cast<qv_group_ram_t*>(exe_get_RAM_data(make_block_key(0xE7, g))); }
virtualchan_nv_t& virtualNv(u8 i) {
    return *reinterpret_cast<virtualchan_nv_t*>(exe_get_nv_data(make_block_key(0xE6, i)));
}

void setText(char16be* field, std::size_t units, std::u16string_view text) {
    for (std::size_t i = 0; i < units; ++i) field[i] = i < text.size() ? text[i] : 0;
}

class WebApiGroups : public webtest::WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        for (u8 g = 0; g < 30; ++g) {
            std::memset(&groupNv(g), 0, sizeof(qv_group_nv_t));
            std::memset(&groupRam(g), 0, sizeof(qv_group_ram_t));
        }
        for (u8 i = 0; i < 30; ++i) std::memset(&virtualNv(i), 0, sizeof(virtualchan_nv_t));
    }
    // Virtual channel n (from 1) in point slot `slot` (from 0) of group g.
    void placeVirtual(u8 g, u16 slot, u8 n, f32 pv) {
        groupNv(g).point[slot] = static_cast<i16>(0x2100 | n);
        virtualchan_nv_t& vc = virtualNv(n - 1);
        vc.pv = pv;
        vc.colour_a = 1;
        vc.span_high_a = 100.0f;
        vc.span_low_a = 0.0f;
        setText(vc.descriptor, 21, u"VC" + std::u16string(1, u'0' + n % 10));
        setText(vc.units, 6, u"\u00B0C");
    }
    ALM_NV_DATA_T& virtualAlarm(u8 n, int index) {
        return reinterpret_cast<ALM_NV_DATA_T*>(virtualNv(n - 1).alarm)[index - 1];
    }
};

TEST_F(WebApiGroups, GroupListAndInstStatusClosingEveryReply) {
    setText(groupNv(1).descriptor, 21, u"Ofen \u00FCber");
    const ordered_json reply = call(Web_uri_groups_enabled, "/api/v1/instruments/1/groups");
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"count", "groups", "inst_status"}));
    EXPECT_EQ(reply["count"], 30);
    ASSERT_EQ(reply["groups"].size(), 30u);
    EXPECT_EQ(reply["groups"][1].dump(), R"({"classid":231,"instanceid":1,"groupno":2,"desc":"Ofen über"})");
    const ordered_json& status = reply["inst_status"];
    EXPECT_EQ(keys(status), (std::vector<std::string>{"username", "config_mode", "sys_alm_status", "proc_alm_status",
                                                      "tz", "dst_active", "dst_change_time"}));
    EXPECT_EQ(status["username"], "alice");
    // The reply restarted the session's Modbus login time-out (the write leaves after the reply).
    EXPECT_TRUE(slave_.awaitRequest(
        [](const std::string& rq) { return rq.substr(7, 5) == std::string("\x6b\xe8\x00\x03\x16", 5); }));

    const ordered_json anonymous = call(Web_uri_groups_enabled, "/api/v1/instruments/1/groups", false);
    EXPECT_FALSE(anonymous.contains("inst_status"));
}

// The slave's login time-out counts minutes: the replies of a busy page restart it once a second,
// not each with a Modbus write of its own; a reply a second later restarts it again.
TEST_F(WebApiGroups, RepliesRestartTheLoginTimeOutOnceASecond) {
    const auto restarts = [&] {
        int n = 0;
        for (const std::string& rq : slave_.requests()) n += rq.substr(7, 5) == std::string("\x6b\xe8\x00\x03\x16", 5);
        return n;
    };
    // The fake slave takes the writes in its own thread: up to 10 s for the count to reach n.
    const auto reached = [&](int n) {
        for (int wait = 0; wait < 1000 && restarts() < n; ++wait) std::this_thread::sleep_for(10ms);
        return restarts();
    };
    for (int reply = 0; reply < 5; ++reply) call(Web_uri_groups_enabled, "/api/v1/instruments/1/groups");
    ASSERT_EQ(reached(1), 1);
    kernel::clockAdvanceSysTicks(static_cast<u32>(sysClkRateGet() - 1));
    call(Web_uri_groups_enabled, "/api/v1/instruments/1/groups");
    call(Web_uri_instruments_status, "/api/v1/instruments/1/status");
    EXPECT_EQ(reached(1), 1);
    kernel::clockAdvanceSysTicks(1);
    call(Web_uri_instruments_status, "/api/v1/instruments/1/status");
    EXPECT_EQ(reached(2), 2);
}

TEST_F(WebApiGroups, LiveValuesWalkStopsAfterTwentyPointsAndHonoursTheFilter) {
    // Slots 26 to 50 hold virtual channels 1 to 25.
    for (u16 slot = 25; slot < 50; ++slot) placeVirtual(0, slot, static_cast<u8>(slot - 24), slot);
    ordered_json reply = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?group=0");
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"timestamp", "color", "status", "pv", "spanh", "spanl", "desc",
                                                     "units", "res", "inst_status"}));
    ASSERT_EQ(reply["pv"].size(), 20u);
    EXPECT_EQ(reply["pv"][0], 25.0);
    EXPECT_EQ(reply["pv"][19], 44.0);
    EXPECT_EQ(reply["color"][0], "#0000FF");
    EXPECT_EQ(reply["status"][0], "Ok");
    EXPECT_EQ(reply["units"][0], "°C");
    EXPECT_EQ(reply["spanh"][0], 100.0);

    reply = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?p=44&group=0");
    EXPECT_EQ(reply["pv"], ordered_json::parse("[44.0]"));
    reply = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?p=45&group=0");
    EXPECT_TRUE(reply["pv"].empty());  // the 21st point is never shown

    // A value that is no number is written as null, never as a bare NaN.
    virtualNv(0).pv = std::nanf("");
    reply = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?group=0&p=25");
    EXPECT_EQ(reply["pv"].dump(), "[null]");
}

// Each live value comes with the decimal places its channel shows it with, so a page can show
// 500.0 for a resolution of 1 rather than every digit of the number; a resolution beyond the six
// places a channel may have is sent as six.
TEST_F(WebApiGroups, LiveValuesCarryTheirChannelsResolution) {
    const struct {
        u8 resolution;
        int sent;
    } cases[] = {{0, 0}, {1, 1}, {6, 6}, {200, 6}};
    u16 slot = 0;
    for (const auto& c : cases) {
        placeVirtual(0, slot, static_cast<u8>(slot + 1), 500.0364685058594f);
        virtualNv(slot).resolution = c.resolution;
        ++slot;
    }
    const ordered_json reply = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?group=0");
    ASSERT_EQ(reply["res"].size(), std::size(cases)) << reply.dump();
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(reply["res"][i], cases[i].sent) << i;
}

TEST_F(WebApiGroups, LiveValuesErrors) {
    struct Case {
        const char* url;
        const char* error;
    };
    groupNv(2).point[0] = 0x1101;  // configured, but names no channel that is shown
    const Case cases[] = {
        {"/api/v1/instruments/1/rtgroups", "Could not resolve group"},
        {"/api/v1/instruments/1/rtgroups?group=30", "Could not resolve group"},
        {"/api/v1/instruments/1/rtgroups?group=-1", "Could not resolve group"},
        {"/api/v1/instruments/1/rtgroups?group=4294967296", "Could not resolve group"},
        {"/api/v1/instruments/1/rtgroups?group=abc", "Could not resolve group"},
        {"/api/v1/instruments/1/rtgroups?group=1e1", "Could not resolve group"},
        {"/api/v1/instruments/1/rtgroups?group=1", "No points configured in this group"},
    };
    for (const Case& c : cases) {
        const ordered_json reply = call(Web_uri_group_runtime_data, c.url);
        EXPECT_EQ(reply["error"], c.error) << c.url;
        EXPECT_EQ(keys(reply).back(), "inst_status");
    }
    const ordered_json empty = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?group=1");
    for (const char* array : {"color", "status", "pv", "spanh", "spanl", "desc", "units", "res"}) {
        EXPECT_TRUE(empty[array].empty()) << array;
    }
    const ordered_json unshown = call(Web_uri_group_runtime_data, "/api/v1/instruments/1/rtgroups?group=2");
    EXPECT_FALSE(unshown.contains("error"));
    EXPECT_TRUE(unshown["pv"].empty());
}

TEST_F(WebApiGroups, GroupAlarmsListActiveAlarmsAlarm1First) {
    placeVirtual(3, 0, 1, 10.0f);
    placeVirtual(3, 1, 2, 20.0f);
    placeVirtual(3, 2, 3, 30.0f);
    virtualAlarm(2, 2) = ALM_NV_DATA_T{};
    virtualAlarm(2, 2).type = 4;
    virtualAlarm(2, 2).reference = 7.5f;
    virtualAlarm(2, 2).status = 3;
    virtualAlarm(2, 1).type = 1;
    virtualAlarm(2, 1).threshold = 15.0f;
    virtualAlarm(2, 1).status = 1;
    virtualAlarm(3, 1).type = 6;
    virtualAlarm(3, 1).amount = 2.0f;
    virtualAlarm(3, 1).status = 2;

    EXPECT_EQ(call(Web_uri_group_alarms, "/x?group=3")["alarms"].dump(), "[]");  // group's alarm not active
    groupRam(3).active = 1;
    const ordered_json reply = call(Web_uri_group_alarms, "/x?group=3");
    ASSERT_EQ(reply["alarms"].size(), 3u);
    EXPECT_EQ(reply["alarms"][0].dump(),
              R"({"pointid":{"classid":230,"instanceid":1},"desc":"VC2","index":1,"threshold":15.0,"pv":20.0,)"
              R"("type":1,"status":1,"units":"°C","ack_cisp":-436141300})");
    EXPECT_EQ(reply["alarms"][1]["index"], 2);
    EXPECT_EQ(reply["alarms"][1]["threshold"], 7.5);
    EXPECT_EQ(reply["alarms"][2]["threshold"], 2.0);
    EXPECT_EQ(reply["alarms"][2]["ack_cisp"], static_cast<i32>(0xE602030C));
    EXPECT_EQ(call(Web_uri_group_alarms, "/x?group=31")["error"], "Could not resolve group");
}

TEST_F(WebApiGroups, AcknowledgementWritesOnlyAnAcknowledge) {
    struct Case {
        const char* url;
        const char* error;  // null: written
        CISP written;
    };
    const Case cases[] = {
        {"/x?id=-436141300", nullptr, 0xE601030C},
        {"/x?id=-1912470516", nullptr, 0x8E02040C},
        {"/x?group=4", nullptr, 0xE7040301},
        {"/x?id=-436141309", "Invalid parameters", 0},  // the channel's Threshold
        {"/x?id=12", "Invalid parameters", 0},
        {"/x?group=30", "Invalid parameters", 0},
        {"/x", "Invalid parameters", 0},
        // A malformed id is no id: the group named beside it is not acknowledged instead.
        {"/x?id=abc&group=4", "Invalid parameters", 0},
        {"/x?id=-436141300x&group=4", "Invalid parameters", 0},
        {"/x?group=4x", "Invalid parameters", 0},
    };
    for (const Case& c : cases) {
        const std::size_t before = writes().size();
        const ordered_json reply = call(Web_uri_group_alarm_ack, c.url);
        if (c.error == nullptr) {
            EXPECT_EQ(keys(reply), std::vector<std::string>{"inst_status"}) << c.url;
            ASSERT_EQ(writes().size(), before + 1) << c.url;
            EXPECT_EQ(writes().back(), c.written) << c.url;
            EXPECT_EQ(registersOf(c.written), std::vector<u16>{1});
        } else {
            EXPECT_EQ(reply.value("error", ""), c.error) << c.url;
            EXPECT_EQ(writes().size(), before) << c.url;
        }
    }
}

TEST_F(WebApiGroups, RefusalsOfTheSlaveAreTheAnswer) {
    for (const webtest::Refusal& c : webtest::kRefusals) {
        slave_.writeAnswer.store(c.exception);
        EXPECT_EQ(call(Web_uri_group_alarm_ack, "/x?group=0")["error"], c.error);
        EXPECT_EQ(call(Web_uri_group_notes, "/x?group=0&send=hi")["error"], c.error);
    }
}

TEST_F(WebApiGroups, NotesAreWrittenAsUtf8AndListed) {
    ordered_json reply = call(Web_uri_group_notes, "/x?group=5&send=Ofen%202%3A%2080%20%C2%B0C");
    EXPECT_EQ(keys(reply), std::vector<std::string>{"inst_status"});
    ASSERT_EQ(writes().back(), 0xE7050400u);
    const std::u16string expected = u"Ofen 2: 80 \u00B0C";
    std::vector<u16> units(expected.begin(), expected.end());
    units.push_back(0);
    EXPECT_EQ(registersOf(0xE7050400), units);

    EXPECT_EQ(call(Web_uri_group_notes, "/x?group=5&send=%4")["error"], "Invalid parameters");

    setText(groupNv(5).note + 101, 101, u"zweite \u00C4nderung");
    reply = call(Web_uri_group_notes, "/x?group=5");
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"notes", "inst_status"}));
    ASSERT_EQ(reply["notes"].size(), 10u);
    EXPECT_EQ(reply["notes"][0], "");
    EXPECT_EQ(reply["notes"][1], "zweite Änderung");
    // A note that fills its field without a terminator is read within the field.
    setText(groupNv(5).note, 101, std::u16string(101, u'x'));
    EXPECT_EQ(call(Web_uri_group_notes, "/x?group=5")["notes"][0], std::string(101, 'x'));
}

}  // namespace
