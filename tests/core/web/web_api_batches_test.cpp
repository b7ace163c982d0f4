// The batch endpoints of the JSON API on a fixture instrument: the list in both scopes with its
// member order, the instrument-wide batch read from instance 0, one batch's fields, and the start,
// stop and store commands with what they write and the slave's refusals as the answer.
#include <cstring>
#include <string>

#include "blockgen/batch.h"
#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "qv_web/web_uri.h"
#include "web_api_fixture.h"

namespace {

using nlohmann::ordered_json;

// These references lead into the instrument's own storage, not to copies, so a test arranges its
// state by plain assignment. The instance is the zero-based group number, and instance 0 of the
// batch block also serves as the instrument-wide batch.
batch_nv_t& batchNv(u8 i) { return *reinterpret_cast<batch_nv_t*>(exe_get_nv_data(make_block_key(0xF1, i))); }
batch_ram_t& batchRam(u8 i) { return *reinterpret_cast<batch_ram_t*>(exe_get_RAM_data(make_block_key(0xF1, i))); }
qv_group_nv_t& groupNv(u8 g) { return *reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(0xE7, g))); }

void setText(char16be* field, std::size_t units, std::u16string_view text) {
    // The rest of the field is zeroed so that no older text shows through. A text that fills all
    // the units is stored without a terminator, and a longer one is cut.
    for (std::size_t i = 0; i < units; ++i) field[i] = i < text.size() ? text[i] : 0;
}

// The registers expected for a written text: one for each UTF-16 unit and a closing 0, so "Käse 7"
// takes seven.
std::vector<u16> registers(std::u16string_view text) {
    std::vector<u16> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

class WebApiBatches : public webtest::WebApiFixture {
protected:
    void SetUp() override {
        WebApiFixture::SetUp();
        // All 30 groups start without recording and with cleared batches, so a test enables just
        // what it needs. The letter tells the instances apart: group 4 has "Title E" and "Run E".
        for (u8 g = 0; g < 30; ++g) {
            groupNv(g).enable = 0;
            std::memset(&batchNv(g), 0, sizeof(batch_nv_t));
            std::memset(&batchRam(g), 0, sizeof(batch_ram_t));
            setText(batchNv(g).field, 21, u"Title " + std::u16string(1, static_cast<char16_t>(u'A' + g)));
            setText(batchNv(g).data_running, 61, u"Run " + std::u16string(1, static_cast<char16_t>(u'A' + g)));
        }
        setText(reinterpret_cast<char16be*>(PA_Get_Value_Pointer(qv_instrument_param::S4_Name)), 21, u"Trockner");
        setText(groupNv(4).descriptor, 21, u"Ofen \u00FCber");
    }
    // Takes a count read from writes() earlier. It must not exceed the present number, or the
    // range would start past the end.
    std::vector<CISP> writesSince(std::size_t before) {
        const std::vector<CISP> all = writes();
        return std::vector<CISP>(all.begin() + static_cast<long>(before), all.end());
    }
    // 0 selects one batch for the whole instrument, 1 a batch for each group.
    void setScope(u8 scope) { *PA_Get_Value_Pointer(qv_instrument_param::S11_Batch_Scope) = scope; }
};

TEST_F(WebApiBatches, InstrumentScopeListsTheInstrumentBatchOnce) {
    setScope(0);
    EXPECT_EQ(call(Web_uri_batches, "/api/v1/instruments/1/batches")["batches"].dump(), "[]");  // nothing records
    // Group 0 stays off. Its texts in the answer therefore prove that instance 0 is read for being
    // the instrument's batch, not for being a recording group.
    groupNv(1).enable = 1;
    groupNv(4).enable = 1;
    batchNv(0).mode = 1;
    batchNv(0).duration = 300 * 3600 * 1000 + 62 * 1000 + 999;  // 300 h 1 min 2.999 s
    batchRam(0).active = 1;
    const ordered_json reply = call(Web_uri_batches, "/api/v1/instruments/1/batches");
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"scope", "batches", "inst_status"}));
    EXPECT_EQ(reply["scope"], 0);
    ASSERT_EQ(reply["batches"].size(), 1u);
    ordered_json element = reply["batches"][0];
    EXPECT_EQ(keys(element), (std::vector<std::string>{"mode", "desc", "index", "status", "started", "duration",
                                                       "f1title", "f1content", "classid", "instanceid"}));
    // Instance 0's data, never those of the first group that records.
    element.erase("started");
    // The hours appear modulo 256, so 300 becomes 44, and the 999 ms are dropped. The class is
    // 231, the group block 0xE7, although the texts come from the batch block 0xF1. The start time
    // is left out of this comparison; the key check above has already covered its presence and
    // place.
    EXPECT_EQ(element.dump(), R"({"mode":1,"desc":"Trockner","index":0,"status":true,"duration":"44:01:02",)"
                              R"("f1title":"Title A","f1content":"Run A","classid":231,"instanceid":0})");
    EXPECT_EQ(call(Web_uri_batches_scope, "/api/v1/instruments/1/batches/scope").dump().substr(0, 24),
              R"({"scope":0,"inst_status")");
}

TEST_F(WebApiBatches, GroupScopeListsTheRecordingGroups) {
    setScope(1);
    groupNv(4).enable = 1;
    groupNv(7).enable = 1;
    batchRam(7).active = 2;  // only 1 is running
    const ordered_json reply = call(Web_uri_batches, "/api/v1/instruments/1/batches");
    EXPECT_EQ(reply["scope"], 1);
    ASSERT_EQ(reply["batches"].size(), 2u);
    EXPECT_EQ(reply["batches"][0]["desc"], "Ofen über");
    // In group scope the index counts from 1 while instanceid counts from 0, so group 4 is listed
    // as 5. The instrument's batch above has index 0.
    EXPECT_EQ(reply["batches"][0]["index"], 5);
    EXPECT_EQ(reply["batches"][0]["instanceid"], 4);
    EXPECT_EQ(reply["batches"][0]["f1title"], "Title E");
    EXPECT_EQ(reply["batches"][1]["index"], 8);
    EXPECT_EQ(reply["batches"][1]["status"], false);
    EXPECT_EQ(reply["batches"][1]["duration"], "00:00:00");
    const std::string started = reply["batches"][1]["started"];
    // Guards the subtractions below, which would wrap around on a shorter text. Only the shape of
    // the ending is checked: a space, then eight characters of time with a colon before the
    // seconds.
    ASSERT_GE(started.size(), 9u);
    EXPECT_EQ(started.substr(started.size() - 9, 1), " ") << started;
    EXPECT_EQ(started[started.size() - 3], ':') << started;
}

TEST_F(WebApiBatches, BatchControlShowsAtMostTenFields) {
    setScope(1);
    batchNv(4).mode = 2;
    batchNv(4).on_new_clear = 1;
    batchNv(4).fields = 2;
    batchRam(4).active = 1;
    // Titles lie one after another in steps of 21 units and contents in steps of 61, so these
    // offsets address the second field.
    setText(batchNv(4).field + 21, 21, u"Charge");
    setText(batchNv(4).data + 61, 61, u"K\u00E4se 7");
    // The group is given by its zero-based number, and it answers without being enabled for
    // recording. The contents come from data, not from data_running, which is why the first one is
    // empty although "Run E" is stored.
    ordered_json reply = call(Web_uri_batch_control, "/api/v1/instruments/1/batchctrl?group=4");
    EXPECT_EQ(reply.dump().substr(0, reply.dump().find(R"(,"inst_status")")),
              R"({"desc":"Ofen über","mode":2,"status":1,"on_new_clear":1,"fields":[)"
              R"({"title":"Title E","content":""},{"title":"Charge","content":"Käse 7"}])");
    batchNv(4).fields = 200;  // beyond the block's ten fields
    reply = call(Web_uri_batch_control, "/api/v1/instruments/1/batchctrl?group=4");
    EXPECT_EQ(reply["fields"].size(), 10u);

    struct Case {
        u8 scope;
        const char* query;
        const char* error;  // null: answered
    };
    // Group scope needs a number from 0 to 29. Instrument scope ignores the parameter, so a
    // missing group or 99 is answered all the same.
    const Case cases[] = {
        {1, "", "Could not resolve group"},
        {1, "?group=30", "Could not resolve group"},
        {1, "?group=-1", "Could not resolve group"},
        {1, "?group=29", nullptr},
        {0, "", nullptr},
        {0, "?group=99", nullptr},
    };
    for (const Case& c : cases) {
        setScope(c.scope);
        reply = call(Web_uri_batch_control, std::string("/api/v1/instruments/1/batchctrl") + c.query);
        if (c.error != nullptr) {
            EXPECT_EQ(keys(reply), (std::vector<std::string>{"error", "inst_status"})) << c.query;
            EXPECT_EQ(reply["error"], c.error) << c.query;
        } else {
            EXPECT_EQ(keys(reply).front(), "desc") << c.query;
            // Group 29 was given no descriptor, hence the empty text.
            EXPECT_EQ(reply["desc"], c.scope == 0 ? "Trockner" : "") << c.query;
        }
    }
}

TEST_F(WebApiBatches, StartAndStopWriteTheNamedBatch) {
    struct Case {
        u8 scope;
        const char* url;
        CISP written;  // 0: nothing
        const char* error;
    };
    // The address is built from block, instance and parameter: 0xF1060002 is block F1, instance
    // 06, parameter 2. Start writes parameter 2 and stop parameter 3. Instrument scope goes to
    // instance 00 even when the query names group 6. 2147483648 is one more than a signed 32-bit
    // integer can hold and must be refused, not wrapped.
    const Case cases[] = {
        {1, "/api/v1/instruments/1/batchstart?group=6", 0xF1060002, nullptr},
        {1, "/api/v1/instruments/1/batchstop?group=6", 0xF1060003, nullptr},
        {0, "/api/v1/instruments/1/batchstart?group=6", 0xF1000002, nullptr},
        {0, "/api/v1/instruments/1/batchstop", 0xF1000003, nullptr},
        {1, "/api/v1/instruments/1/batchstart", 0, "Could not resolve group"},
        {1, "/api/v1/instruments/1/batchstop?group=2147483648", 0, "Could not resolve group"},
    };
    for (const Case& c : cases) {
        setScope(c.scope);
        const bool start = std::string(c.url).find("batchstart") != std::string::npos;
        const std::size_t before = writes().size();
        const ordered_json reply = call(start ? Web_uri_batch_start : Web_uri_batch_stop, c.url);
        if (c.error == nullptr) {
            EXPECT_EQ(keys(reply), std::vector<std::string>{"inst_status"}) << c.url;
            // Exactly one write is required before back() is used, which would be undefined on an
            // empty list.
            ASSERT_EQ(writes().size(), before + 1) << c.url;
            EXPECT_EQ(writes().back(), c.written) << c.url;
            EXPECT_EQ(registersOf(c.written), std::vector<u16>{1}) << c.url;
        } else {
            EXPECT_EQ(reply["error"], c.error) << c.url;
            EXPECT_EQ(writes().size(), before) << c.url;
        }
    }
    setScope(1);
    // The group is valid, so only the lacking session can be the reason for the error. Unlike the
    // other errors, this answer carries no inst_status.
    const ordered_json anonymous = call(Web_uri_batch_start, "/x?group=1", false);
    EXPECT_EQ(anonymous.dump(), R"({"error":"Could not get valid session"})");
}

TEST_F(WebApiBatches, RefusalsOfTheSlaveAreTheAnswer) {
    setScope(1);
    // At least one field must be in use, or the store would have nothing to send and the slave
    // could not refuse it.
    batchNv(2).fields = 1;
    for (const webtest::Refusal& c : webtest::kRefusals) {
        slave_.writeAnswer.store(c.exception);
        EXPECT_EQ(call(Web_uri_batch_start, "/x?group=2")["error"], c.error);
        EXPECT_EQ(call(Web_uri_batch_stop, "/x?group=2")["error"], c.error);
        EXPECT_EQ(call(Web_uri_batch_store, "/x?group=2&field1=a")["error"], c.error);
    }
}

TEST_F(WebApiBatches, StoreWritesEveryGivenFieldAndReportsTheFirstRefusal) {
    setScope(1);
    batchNv(3).fields = 4;
    // Only the given fields within "Fields" are written, each decoded from UTF-8.
    std::size_t before = writes().size();
    // Field 5 lies beyond the four in use and field 1 is empty, so neither is written. Field n
    // goes to parameter 0x11 + n, which makes field 3 0x14. The two bytes C3 A4 become the single
    // register 0x00E4.
    ordered_json reply = call(Web_uri_batch_store, "/x?group=3&field3=K%C3%A4se%207&field5=beyond&field1=");
    EXPECT_EQ(keys(reply), std::vector<std::string>{"inst_status"});
    EXPECT_EQ(writesSince(before), std::vector<CISP>{0xF1030014});
    EXPECT_EQ(registersOf(0xF1030014), registers(u"K\u00E4se 7"));

    // A refused second field is the answer although the fourth is written after it.
    slave_.writeAnswer.store(1);
    slave_.answerOnly.store(0xF1030013);
    before = writes().size();
    // The query names the fields as 4, 2, 1, but they are written in ascending order. The refusal
    // of field 2 undoes nothing and stops nothing: 1 and 4 are still sent.
    reply = call(Web_uri_batch_store, "/x?group=3&field4=d&field2=b&field1=a");
    EXPECT_EQ(reply["error"], "Access denied");
    EXPECT_EQ(writesSince(before), (std::vector<CISP>{0xF1030012, 0xF1030013, 0xF1030015}));
    // Back to plain echoes, so that the errors below can't come from the slave.
    slave_.answerOnly.store(0);
    slave_.writeAnswer.store(0);

    // A malformed field writes nothing at all.
    before = writes().size();
    // The second value ends in the middle of an escape. Field 1 is valid and still isn't written,
    // so all values must be decoded before the first write goes out.
    EXPECT_EQ(call(Web_uri_batch_store, "/x?group=3&field1=ok&field2=%4")["error"], "Invalid parameters");
    EXPECT_EQ(writes().size(), before);
    EXPECT_EQ(call(Web_uri_batch_store, "/x?group=30&field1=a")["error"], "Could not resolve group");
    EXPECT_EQ(writes().size(), before);
}

}  // namespace
