// The message and history endpoints through the security handler with a logged-in session, over
// the instrument's history server on a generated history: the message filters, the trend header
// matched to the group's channels, the pages and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "access/security_services.h"
#include "blockgen/qv_group.h"
#include "blockgen/virtualchan.h"
#include "fake_slave.h"
#include "handled_request.h"
#include "history/uhh_skt_server.h"
#include "instrument/instrument_records.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "model/instances.h"
#include "qv_web/web_history.h"
#include "qv_web/web_points.h"
#include "qv_web/web_request.h"
#include "qv_web/web_session.h"
#include "qv_web/web_signing.h"
#include "testsupport/param_hooks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "testsupport/uhh_history_builder.h"
#include "usertable/user_table.h"

namespace {

using historytest::kGroup;
using json = nlohmann::json;

constexpr const char* kApi = "/api/v1/instruments/1/";

void setText(char16be* field, std::size_t units, const char* text) {
    std::size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i) field[i] = static_cast<u16>(static_cast<u8>(text[i]));
    field[i] = u16{0};
}

class WebHistoryApi : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        UserSecurityTable& t = security_table();
        setDefaultSecurity(&t);
        t.user_count = 8;
        std::snprintf(t.users[5].name, sizeof t.users[5].name, "alice");
        t.users[5].permissions[ENUM_AccountDisabled] = 0;
        t.users[5].permissions[ENUM_WebServer] = 1;
        WebSecurityHooks hooks;
        hooks.modbus_port = slave_.port();
        web_set_security_hooks(hooks);
        qv_web::reset_sessions();
        websUrlHandlerDefine("", nullptr, 0, websSecurityHandler, WEBS_HANDLER_FIRST);
        websUrlHandlerDefine("/api/v1/instruments/1/messages/categories", nullptr, 0, Web_uri_message_categories, 0);
        websUrlHandlerDefine("/api/v1/instruments/1/messages", nullptr, 0, Web_uri_group_messages, 0);
        websUrlHandlerDefine("/api/v1/instruments/1/hgroupsh", nullptr, 0, Web_uri_group_hist_config, 0);
        websUrlHandlerDefine("/api/v1/instruments/1/hgroupsd", nullptr, 0, Web_uri_group_hist_data, 0);

        volume_ = std::make_shared<historytest::FakeVolume>();
        ASSERT_EQ(ios::iosDevAdd("/history", volume_), 0);
        std::vector<history::UhhPointHeader> points = historytest::defaultPoints();
        points[0].descriptor = u"Temp";
        points[1].descriptor = u"Flow";
        points[2].descriptor = u"Temp";
        points[0].scale[0].colour = 3;
        points[1].scale[0].colour = 200;  // beyond the colour table
        points[2].scale[0].colour = 3;
        builder_ = std::make_unique<historytest::HistoryBuilder>(volume_, points);
        history::uhhSetServerPort(0);
        history::uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
        ASSERT_TRUE(history::uhhCreateSocketServer());
        for (int i = 0; i < 5000 && history::uhhBoundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        cookie_ = login();
        ASSERT_EQ(cookie_.size(), 16u);
    }
    void TearDown() override {
        qv_web::reset_history_caches();
        qv_web::reset_sessions();
        websCloseServer();
        history::uhhReset();
        history::uhhSetServerPort(history::kUhhServerPort);
        testsupport::reset_param_hooks();
        builder_.reset();
        board_.reset();
    }
    std::unique_ptr<websRec> run(const std::string& url, const std::string& body = "") {
        auto wp = std::make_unique<websRec>();
        wp->url = url;
        wp->path = url.substr(0, url.find('?'));
        wp->ipaddr = "10.0.0.7";
        wp->localAddr = "10.0.0.1";
        wp->method = body.empty() ? "GET" : "POST";
        wp->body = body;
        wp->flags |= WEBS_SECURE;
        if (!cookie_.empty()) wp->sessionCookie = cookie_;
        handleToTheEnd(wp.get());
        return wp;
    }
    std::string login() {
        auto wp = run("/auth/login", "username=alice&password=pw");
        return wp->sessionCookie.value_or("");
    }
    // The JSON reply of an endpoint.
    json api(const std::string& path, const std::string& form = "") {
        auto wp = run(kApi + path, form);
        const std::string body = wp->reply.substr(wp->reply.find("\r\n\r\n") + 4);
        json reply = json::parse(body, nullptr, false);
        EXPECT_FALSE(reply.is_discarded()) << body;
        return reply;
    }
    // Group g's first slots name virtual channels with these descriptors.
    static void channels(u8 group, std::initializer_list<const char*> descriptors) {
        auto* nv = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, group)));
        ASSERT_NE(nv, nullptr);
        for (auto& p : nv->point) p = u16{0};
        u16 slot = 0;
        for (const char* d : descriptors) {
            const u16 instance = static_cast<u16>(10 + slot);
            nv->point[slot++] = static_cast<u16>((33 << 8) | (instance + 1));
            auto* channel = reinterpret_cast<virtualchan_nv_t*>(exe_get_nv_data(make_block_key(0xE6, instance)));
            ASSERT_NE(channel, nullptr);
            setText(channel->descriptor, std::size(channel->descriptor), d);
        }
        Web_init_data_handlers();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    webtest::FakeSlave slave_;
    std::shared_ptr<historytest::FakeVolume> volume_;
    std::unique_ptr<historytest::HistoryBuilder> builder_;
    std::string cookie_;
};

TEST_F(WebHistoryApi, CategoriesInTheirOrder) {
    const json reply = api("messages/categories");
    ASSERT_EQ(reply["categories"].size(), 10u);
    EXPECT_EQ(reply["categories"][0], json({{"label", "All Messages"}, {"value", 2147483647}}));
    EXPECT_EQ(reply["categories"][7], json({{"label", "Signing"}, {"value", 64}}));
    EXPECT_EQ(reply["categories"][9], json({{"label", "Report"}, {"value", 256}}));
    EXPECT_TRUE(reply.contains("inst_status"));
}

TEST_F(WebHistoryApi, MessagesByCategoryLimitAndGroup) {
    builder_->put({.sequence = 1, .samples = 30, .messages = {{2, 8}, {5, 32}, {9, 64}, {12, 32}, {20, 2}}});
    struct Case {
        std::string query;
        std::vector<int> types;  // newest first
        const char* error;
    };
    const std::string g = "group=" + std::to_string(kGroup);
    const Case cases[] = {
        {g, {2, 32, 64, 32, 8}, nullptr},
        {g + "&category=2147483647", {2, 32, 64, 32, 8}, nullptr},
        {g + "&category=32", {32, 32}, nullptr},
        {g + "&category=32&limit=1", {32}, nullptr},
        {g + "&limit=2", {2, 32}, nullptr},
        {g + "&category=256", {}, nullptr},
        {g + "&limit=0", {}, nullptr},
        {"group=30", {}, "Could not resolve group"},
        {"category=2", {}, "Could not resolve group"},
        {"group=abc", {}, "Could not resolve group"},
        {"group=4x", {}, "Could not resolve group"},
        {g + "&category=abc", {}, "Invalid category requested"},
        {g + "&category=3", {}, "Invalid category requested"},
        {g + "&category=-1", {}, "Invalid category requested"},
        {g + "&limit=x", {}, "Invalid limit requested"},
        {g + "&limit=-2", {}, "Invalid limit requested"},
        {"group=1", {}, "Could not get messages"},
    };
    for (const Case& c : cases) {
        const json reply = api("messages?" + c.query);
        if (c.error != nullptr) {
            EXPECT_EQ(reply.value("error", ""), c.error) << c.query;
            continue;
        }
        ASSERT_TRUE(reply.contains("messages")) << c.query << reply.dump();
        std::vector<int> types;
        for (const auto& m : reply["messages"]) {
            types.push_back(m["type"]);
            EXPECT_FALSE(m["message"].get<std::string>().empty()) << m.dump();
        }
        EXPECT_EQ(types, c.types) << c.query;
    }
}

TEST_F(WebHistoryApi, TrendHeaderMatchesChannelsAndPagesShowTheirValues) {
    builder_->put({.sequence = 1, .samples = 150});
    channels(kGroup, {"Flow", "Temp", "Level"});
    const json head = api("hgroupsh?group=" + std::to_string(kGroup) + "&interval=1");
    ASSERT_FALSE(head.contains("error")) << head.dump();
    // Flow, then both header points named Temp; the colour beyond the table is black.
    EXPECT_EQ(head["desc"], json({"Flow", "Temp", "Temp"}));
    EXPECT_EQ(head["color"], json({"#000000", "#FFBF00", "#FFBF00"}));
    EXPECT_EQ(head["spanh"].size(), 3u);

    const json newest = api("hgroupsd?group=" + std::to_string(kGroup) + "&direction=0");
    ASSERT_FALSE(newest.contains("error")) << newest.dump();
    // One value per slot: Flow (point 1), Temp (the last header point of that name, point 2).
    ASSERT_EQ(newest["data"].size(), 200u);
    EXPECT_EQ(newest["data"][0], historytest::sampleValue(149, 1));
    EXPECT_EQ(newest["data"][1], historytest::sampleValue(149, 2));
    EXPECT_EQ(std::stod(newest["stime"].get<std::string>()), std::stod(newest["etime"].get<std::string>()) - 100000);
    EXPECT_TRUE(newest.contains("rec_rate"));
    const json older = api("hgroupsd?group=" + std::to_string(kGroup) + "&direction=0");
    ASSERT_FALSE(older.contains("error")) << older.dump();
    EXPECT_LT(std::stod(older["etime"].get<std::string>()), std::stod(newest["etime"].get<std::string>()));
    const json back = api("hgroupsd?group=" + std::to_string(kGroup) + "&direction=1");
    EXPECT_EQ(back["data"], newest["data"]);
}

// The instrument at GMT+01:00 with daylight saving (its cold-start rule), history across its
// start on 2026-03-29 at 00:00 UTC: the page's range in the instrument's time, and for the time
// axis the offset from the page's start and from the change on, each in force at its own instant.
TEST_F(WebHistoryApi, APageAcrossTheStartOfDaylightSavingGivesEachInstantItsOwnOffset) {
    constexpr f64 kChangeS = 1774742400;  // 2026-03-29 00:00:00 UTC, 01:00 standard time
    qv_instrument_nv_t& instrument = *instrument_nv();
    instrument.time_zone = 14;
    instrument.dst_enable = 1;
    // The last Sunday of March at 01:00 to the last Sunday of October at 02:00.
    instrument.start_time = 3600000;
    instrument.start_on = instrument.end_on = 4;
    instrument.start_day = instrument.end_day = 0;
    instrument.start_month = 2;
    instrument.end_time = 7200000;
    instrument.end_month = 9;
    builder_->put({.sequence = 1, .start = 8 * (kChangeS - 60), .samples = 90, .terminated = false});
    channels(kGroup, {"Flow"});
    const std::string g = std::to_string(kGroup);
    ASSERT_FALSE(api("hgroupsh?group=" + g + "&interval=1").contains("error"));
    const json page = api("hgroupsd?group=" + g + "&direction=0");
    ASSERT_FALSE(page.contains("error")) << page.dump();
    const f64 stime = std::stod(page["stime"].get<std::string>());
    const f64 etime = std::stod(page["etime"].get<std::string>());
    ASSERT_GT(etime, 1000 * kChangeS);
    ASSERT_LT(stime, 1000 * kChangeS);
    EXPECT_EQ(page["local_offset"], 7200000);
    EXPECT_EQ(page["local_offsets"], json({{1000 * std::floor(stime / 1000), 3600000}, {1000 * kChangeS, 7200000}}));
    // The range as the instrument shows it: standard time at its start, daylight time at its end.
    auto text = [](f64 ms, int offset) {
        const std::time_t t = static_cast<std::time_t>(std::floor(ms / 1000)) + offset;
        std::tm bd{};
        gmtime_r(&t, &bd);
        char out[32];
        std::strftime(out, sizeof out, "%d/%m/%y %H:%M:%S", &bd);
        return std::string(out);
    };
    EXPECT_EQ(page["local_stime"], text(stime, 3600));
    EXPECT_EQ(page["local_etime"], text(etime, 7200));
    // A page all in standard time names the one offset.
    instrument.dst_enable = 0;
    ASSERT_FALSE(api("hgroupsh?group=" + g + "&interval=1").contains("error"));
    const json standard = api("hgroupsd?group=" + g + "&direction=0");
    EXPECT_EQ(standard["local_offsets"], json({{1000 * std::floor(stime / 1000), 3600000}}));
    EXPECT_EQ(standard["local_offset"], 3600000);
}

// A page's reply does not wait for the read of the next older page: that read is made once the
// web task's round has written the replies, or first thing in the slot's next request.
TEST_F(WebHistoryApi, APageIsAnsweredBeforeTheNextOlderPageIsRead) {
    builder_->put({.sequence = 1, .samples = 350});
    channels(kGroup, {"Flow"});
    const std::string g = std::to_string(kGroup);
    ASSERT_FALSE(api("hgroupsh?group=" + g + "&interval=1").contains("error"));
    WebDataCache* cache = Web_get_session_history(Web_get_session("10.0.0.7", cookie_.c_str()));
    ASSERT_NE(cache, nullptr);

    const json newest = api("hgroupsd?group=" + g + "&direction=0");
    ASSERT_EQ(newest["data"].size(), 100u);
    ASSERT_NE(cache->chunk, nullptr);
    EXPECT_EQ(cache->chunk->older, nullptr);
    qv_web::run_pending_chunk_reads();
    ASSERT_NE(cache->chunk->older, nullptr);
    EXPECT_EQ(cache->chunksAdded, 1);
    qv_web::run_pending_chunk_reads();  // asked for once, read once
    EXPECT_EQ(cache->chunksAdded, 1);

    // Without the round's end, the next request reads it first: no page is skipped or repeated.
    const json older = api("hgroupsd?group=" + g + "&direction=0");
    const json oldest = api("hgroupsd?group=" + g + "&direction=0");
    EXPECT_EQ(cache->chunksAdded, 2);  // the chunk after the oldest shown is still to be read
    EXPECT_EQ(newest["data"][0], historytest::sampleValue(349, 1)) << "the newest sample";
    EXPECT_EQ(newest["data"][99], historytest::sampleValue(250, 1));
    EXPECT_EQ(older["data"][0], historytest::sampleValue(249, 1));
    EXPECT_TRUE(older["data"][99].is_null()) << "sample 150 was recorded >Range";
    EXPECT_EQ(oldest["data"][0], historytest::sampleValue(149, 1));
    EXPECT_EQ(api("hgroupsd?group=" + g + "&direction=1")["data"], older["data"]);
}

// Older than the oldest page the history holds, the reply says so rather than repeating a page;
// where the view's 7 pages end the walk first, it says that. A sample recorded with a status other
// than Ok (here every seventh from 3, >Range) goes out as null: the page draws a gap.
TEST_F(WebHistoryApi, PastTheOldestPageItSaysSoAndValuesNotOkAreNull) {
    struct Case {
        const char* name;
        int samples;
        std::size_t pages;
        const char* past;
    };
    const Case cases[] = {
        {"end of history", 150, 2, "No more history available"},
        {"seven pages", 1000, 7, "No older page in this view: it holds 7 pages at most"},
    };
    u32 sequence = 1;
    for (const Case& k : cases) {
        builder_->put({.sequence = sequence, .samples = k.samples});
        sequence += 10;  // a new history: the server reads it anew
        channels(kGroup, {"Flow"});
        const std::string g = std::to_string(kGroup);
        ASSERT_FALSE(api("hgroupsh?group=" + g + "&interval=1").contains("error")) << k.name;
        std::vector<json> pages;
        json reply;
        for (int i = 0; i < 10 && !(reply = api("hgroupsd?group=" + g + "&direction=0")).contains("error"); ++i)
            pages.push_back(reply);
        EXPECT_EQ(reply.value("error", ""), k.past) << k.name;
        EXPECT_EQ(api("hgroupsd?group=" + g + "&direction=0").value("error", ""), k.past) << k.name << ", again";
        ASSERT_EQ(pages.size(), k.pages) << k.name;
        long sample = k.samples - 1;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const json& data = pages[i]["data"];
            for (std::size_t s = 0; s < data.size(); ++s, --sample) {
                if (sample % 7 == 3) {
                    EXPECT_TRUE(data[s].is_null()) << k.name << " sample " << sample << ": " << data[s];
                } else {
                    EXPECT_EQ(data[s], historytest::sampleValue(sample, 1)) << k.name << " sample " << sample;
                }
            }
        }
        if (k.pages == 2) EXPECT_EQ(sample, -1) << "every sample paged";
        // Newer from the oldest: the page before it.
        EXPECT_EQ(api("hgroupsd?group=" + g + "&direction=1")["data"], pages[pages.size() - 2]["data"]) << k.name;
    }
}

TEST_F(WebHistoryApi, RefusalsOfTheHistoryEndpoints) {
    builder_->put({.sequence = 1, .samples = 20});
    const std::string g = std::to_string(kGroup);
    EXPECT_EQ(api("hgroupsd?group=" + g + "&direction=0")["error"], "Uninitialised history cache");
    struct Case {
        std::string path;
        const char* error;
    };
    channels(kGroup, {"Nothing"});
    const Case cases[] = {
        {"hgroupsh?group=30&interval=1", "Invalid group requested"},
        {"hgroupsh?group=abc&interval=1", "Invalid group requested"},
        {"hgroupsh?interval=1", "Invalid group requested"},
        {"hgroupsh?group=" + g + "&interval=0", "Invalid interval requested"},
        {"hgroupsh?group=" + g, "Invalid interval requested"},
        {"hgroupsh?group=" + g + "&interval=1e3", "Invalid interval requested"},
        {"hgroupsh?group=" + g + "&interval=1.5", "Invalid interval requested"},
        // Beyond an hour the history readers draw nothing: it is said, not "no history".
        {"hgroupsh?group=" + g + "&interval=3601", "Invalid interval requested"},
        {"hgroupsh?group=" + g + "&interval=2147483", "Invalid interval requested"},
        {"hgroupsh?group=2&interval=1", "No historical data available"},
        {"hgroupsd?group=" + g, "Invalid direction requested"},
        {"hgroupsd?group=" + g + "&direction=2", "Invalid direction requested"},
        {"hgroupsd?group=" + g + "&direction=-1", "Invalid direction requested"},
        {"hgroupsd?group=" + g + "&direction=x", "Invalid direction requested"},
        {"hgroupsd?group=x&direction=0", "Invalid group requested"},
        {"hgroupsd?group=2&direction=0", "No more history available"},
        {"hgroupsh?group=" + g + "&interval=3600", nullptr},
        {"hgroupsh?group=" + g + "&interval=1", nullptr},
        {"hgroupsd?group=3&direction=0", "Data does not match originally requested group"},
        {"messages?group=3", "Could not get messages"},
        {"hgroupsd?group=" + g + "&direction=0", "Uninitialised history cache"},
    };
    for (const Case& c : cases) {
        const json reply = api(c.path);
        if (c.error != nullptr) EXPECT_EQ(reply.value("error", ""), c.error) << c.path << reply.dump();
    }
    // A group whose slots hold no channel.
    channels(kGroup, {});
    const json none = api("hgroupsh?group=" + g + "&interval=1");
    EXPECT_EQ(none.value("error", ""), "Historical data not valid for this configuration");
    EXPECT_EQ(none["desc"], json::array());
    // The history server gone: the header cannot be read.
    history::uhhStopTasks();
    history::uhhSetServerPort(1);
    std::string error;
    ASSERT_TRUE(
        board_->runInTask([&] { error = api("hgroupsh?group=" + g + "&interval=1").value("error", ""); }, 200 * 1024));
    EXPECT_EQ(error, "Unable to connect to history manager");
}

// A signature posted as a form, with a UTF-8 title and note: the roles the settings ask for, a
// wrong password refused, and no password on the console.
TEST_F(WebHistoryApi, SigningFromAPostedForm) {
    websUrlHandlerDefine("/api/v1/instruments/1/signing/config", nullptr, 0, Web_uri_signing_config, 0);
    websUrlHandlerDefine("/api/v1/instruments/1/signing", nullptr, 0, Web_uri_signing, 0);
    security_ports::set_user_table(&usersecurity::user_table_hooks());
    UserSecurityTable& t = security_table();
    std::snprintf(t.users[6].name, sizeof t.users[6].name, "signer");
    std::snprintf(t.users[6].password, sizeof t.users[6].password, "sign-pw");
    std::fill(std::begin(t.users[6].permissions), std::end(t.users[6].permissions), u8{0});
    t.users[6].permissions[11] = 1;
    t.management[ENUM_RequireSigning] = 1;
    t.management[ENUM_RequireAuthorization] = 0;
    board_->clearConsole();

    const json config = api("signing/config");
    EXPECT_EQ(config["signing"], 1);
    EXPECT_EQ(config["authorisation"], 0);
    // Characters of two UTF-8 bytes count once; a field whose encoded form is cut is refused.
    std::string title;
    for (int i = 0; i < 33; ++i) title += "%C3%BC";
    const json ok = api("signing", "su=signer&sp=sign-pw&title=" + title + "&note=Druck+gepr%C3%BCft");
    EXPECT_FALSE(ok.contains("error")) << ok.dump();
    EXPECT_TRUE(ok.contains("inst_status"));
    const json longer = api("signing", "su=signer&sp=sign-pw&title=" + title + "%C3%BC&note=Druck");
    EXPECT_EQ(longer.value("error", ""), "Signing error");
    const json wrong = api("signing", "su=signer&sp=nope-pw&title=T&note=Druck");
    EXPECT_EQ(wrong.value("error", ""), "Signing error");
    // The failure counts against the signing session's own user, never the one it named.
    EXPECT_EQ(t.users[6].failed_logins, 0);
    EXPECT_EQ(t.users[5].failed_logins, 1);
    EXPECT_EQ(board_->console().find("-pw"), std::string::npos) << board_->console();
    security_ports::set_user_table(nullptr);
}

}  // namespace
