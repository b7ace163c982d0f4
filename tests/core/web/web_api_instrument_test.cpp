// The instrument endpoints of the JSON API on a fixture instrument: member order and values, the
// archive commands with their checks before anything is written, the rack, and a reply too large
// refused whole.
#include <cstring>
#include <string>

#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "qv_web/web_api.h"
#include "qv_web/web_uri.h"
#include "web_api_fixture.h"

namespace {

using nlohmann::ordered_json;

class WebApiInstrument : public webtest::WebApiFixture {};

TEST_F(WebApiInstrument, VersionsAndInfoInOrder) {
    EXPECT_EQ(keys(call(Web_uri_api, "/api")), (std::vector<std::string>{"api", "inst_status"}));
    EXPECT_EQ(call(Web_uri_api, "/api")["api"], 1);
    EXPECT_EQ(call(Web_uri_ver, "/api/v1")["version"], "1");
    EXPECT_EQ(keys(call(Web_uri_instruments_status, "/x")), std::vector<std::string>{"inst_status"});
    const ordered_json reply = call(Web_uri_instruments, "/api/v1/instruments");
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"info", "inst_status"}));
    EXPECT_EQ(keys(reply["info"]),
              (std::vector<std::string>{"desc", "swversion", "hwversion", "dst", "date", "time", "lang", "security"}));
    EXPECT_EQ(reply["info"]["security"], "Allow unsecure (HTTP)");
    EXPECT_EQ(reply["info"]["time"].get<std::string>().size(), 8u);
}

TEST_F(WebApiInstrument, SystemListsEveryGroup) {
    auto* nv = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(0xE7, 2)));
    auto* ram = reinterpret_cast<qv_group_ram_t*>(exe_get_RAM_data(make_block_key(0xE7, 2)));
    // The two intervals differ so that the expected rec_rate of 9 proves that select_interval_b
    // was followed; a reply that ignored it would show 3.
    nv->interval_a = 3;
    nv->interval_b = 9;
    ram->select_interval_b = 1;
    ram->status = 4;
    ram->active = 1;
    const ordered_json reply = call(Web_uri_instruments_system, "/api/v1/instruments/1/system");
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"sys_alms", "groups", "inst_status"}));
    ASSERT_EQ(reply["groups"].size(), 30u);
    EXPECT_EQ(keys(reply["groups"][2]),
              (std::vector<std::string>{"desc", "alarm_stat", "rec_stat", "rec_rate", "msg_stat"}));
    EXPECT_EQ(reply["groups"][2]["rec_rate"], 9);
    EXPECT_EQ(reply["groups"][2]["rec_stat"], 4);
    EXPECT_EQ(reply["groups"][2]["alarm_stat"], true);
}

// Runs each URL against the same slave and compares the error and the exact addresses written,
// then repeats the command with the slave refusing.
TEST_F(WebApiInstrument, ArchiveStartChecksBeforeWriting) {
    struct Case {
        const char* url;
        const char* error;
        std::vector<CISP> written;
    };
    // The destination is judged before the type: "/x?type=1" complains about the destination,
    // while "/x?dest=0" gets past it, 0 being accepted, and fails on the missing type. 256 is
    // refused for both, and "2x" is refused whole rather than read as 2. The one valid case
    // expects two writes in this order.
    const Case cases[] = {
        {"/x?type=1", "Invalid archive destination", {}},
        {"/x?dest=-1&type=1", "Invalid archive destination", {}},
        {"/x?dest=256&type=1", "Invalid archive destination", {}},
        {"/x?dest=0", "Invalid archive type", {}},
        {"/x?dest=1&type=256", "Invalid archive type", {}},
        {"/x?dest=abc&type=1", "Invalid archive destination", {}},
        {"/x?dest=1&type=2x", "Invalid archive type", {}},
        {"/x?dest=1&type=2", nullptr, {0xEA000400, 0xEA000403}},
    };
    for (const Case& c : cases) {
        // The slave's record grows through the whole loop, so only the entries past this count
        // belong to the current case.
        const std::size_t before = writes().size();
        const ordered_json reply = call(Web_uri_instruments_archivestart, c.url);
        if (c.error != nullptr) {
            // The reply is const, where operator[] must not be used for a missing key; value()
            // turns an absent error into an empty string and an ordinary mismatch.
            EXPECT_EQ(reply.value("error", ""), c.error) << c.url;
        } else {
            EXPECT_EQ(keys(reply), std::vector<std::string>{"inst_status"}) << c.url;
        }
        const std::vector<CISP> all = writes();
        EXPECT_EQ(std::vector<CISP>(all.begin() + static_cast<long>(before), all.end()), c.written) << c.url;
    }
    // The last case sent type=2, so this second address is the one that carries the type.
    EXPECT_EQ(registersOf(0xEA000403), std::vector<u16>{2});
    // A refused first write stops the command.
    slave_.writeAnswer.store(1);
    const std::size_t before = writes().size();
    EXPECT_EQ(call(Web_uri_instruments_archivestart, "/x?dest=0&type=1")["error"], "Access denied");
    // The slave records a write even when it refuses it. One more entry therefore means that the
    // first write went out and the second was never sent.
    EXPECT_EQ(writes().size(), before + 1);
    // The slave is still refusing here, so the stop command must pass on the same text; it
    // succeeds only after the answer is set back to 0.
    EXPECT_EQ(call(Web_uri_instruments_archivestop, "/x")["error"], "Access denied");
    slave_.writeAnswer.store(0);
    EXPECT_EQ(keys(call(Web_uri_instruments_archivestop, "/x")), std::vector<std::string>{"inst_status"});
    EXPECT_EQ(writes().back(), 0xEA000401u);
}

TEST_F(WebApiInstrument, ArchiveStateAndRack) {
    const ordered_json archive = call(Web_uri_instruments_archivectrl, "/x");
    EXPECT_EQ(keys(archive), (std::vector<std::string>{"last_time", "status", "inst_status"}));
    EXPECT_EQ(archive["status"], false);

    // These point straight at the parameters' storage, so the test sets the rack up without any
    // Modbus write.
    u8* baseSize = PA_Get_Value_Pointer(qv_instrument_param::S4_Base_Size);
    u8* fitted = PA_Get_Value_Pointer(qv_instrument_param::S10_Module_2_Fitted);
    ASSERT_NE(baseSize, nullptr);
    ASSERT_NE(fitted, nullptr);
    *baseSize = 3;
    *fitted = 1;
    ordered_json rack = call(Web_uri_rack_fitted, "/x");
    EXPECT_EQ(keys(rack), (std::vector<std::string>{"slots", "fitted", "inst_status"}));
    EXPECT_EQ(rack["slots"], 3);
    // The array counts from 0, so module 2 is at index 1.
    EXPECT_EQ(rack["fitted"][1], 1);
    EXPECT_EQ(rack["fitted"].size(), 3u);
    *baseSize = 40;  // never more slots than a base holds
    rack = call(Web_uri_rack_fitted, "/x");
    // The limit applies to the number and the array alike: a stored 40 gives 16 for both.
    EXPECT_EQ(rack["slots"], 16);
    EXPECT_EQ(rack["fitted"].size(), 16u);
}

// A handler's parameter list is fixed, so the test passes the text length to bigReply through this
// variable and must set it before each call.
std::size_t g_textSize = 0;

// Builds its reply through the same steps as a real endpoint: a document, its status member, then
// the send. The result of the send is returned because call() expects 1 from a handler, including
// when the reply is refused as too large.
int bigReply(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    JSONNODE* document = json_new(JSON_NODE);
    qv_web::add_string(document, "text", std::string(g_textSize, 'x'));
    Web_generate_json_status_line(document, wp);
    return Web_send_response(wp, document, 200);
}

TEST_F(WebApiInstrument, ReplyTooLargeIsRefusedWholeNeverCut) {
    // The 1024 bytes left over have to hold everything around the text, such as the JSON
    // punctuation and inst_status, so this reply still fits and arrives complete.
    g_textSize = kWebReplyMax - 1024;
    const ordered_json near = call(bigReply, "/x");
    EXPECT_EQ(near["text"].get<std::string>().size(), g_textSize);
    // Now the text alone is as long as the limit, and whatever surrounds it takes the reply over.
    g_textSize = kWebReplyMax;
    const ordered_json reply = call(bigReply, "/x");
    // The refusal is a complete document of its own: it parses, has its inst_status and holds no
    // part of the text.
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"error", "inst_status"}));
    EXPECT_EQ(reply["error"], "Reply too large");
}

}  // namespace
