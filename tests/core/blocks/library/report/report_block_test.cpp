// The report block: cold-start settings, the field table (every type, statuses, channel wires,
// batch scopes, empty fields), Output To and Group Number, the print queue's refusals, the rules
// with a logged-out writer, and the system alarms mirrored from the printer status word.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "access/connection.h"
#include "alarm/alm_summary.h"
#include "blockgen/CustomMessage.h"
#include "blockgen/alm_summary.h"
#include "blockgen/batch.h"
#include "blockgen/qv_instrument.h"
#include "blockgen/report.h"
#include "blockgen/virtualchan.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "model/instances.h"
#include "report/printer_driver.h"
#include "report/report.h"
#include "strings/unicode.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "testsupport/text16.h"
#include "wiring/wire_table.h"

namespace {

// Triggers report blocks and checks what reaches the print queue and the message groups. A test
// writes settings through nv(), fires trigger(), then collects the results with jobs() and
// messages(); both remove what they return, so each check sees what was sent since the last one.
// No queue exists until a test creates it, which is how a missing printer is played. The enum
// values are stored in the settings as they are, so their order is the block's own numbering of
// field types. The last tests cover rule availability and the alarms taken from the printer
// status.
enum Type : u8 { TIME_AND_DATE, RAW_TEXT, PROCESS_VALUE, BATCH_FIELD, CUSTOM_MESSAGE, LINE_FEED };
struct Job {
    std::string text;
    u8 style;
};

class ReportBlock : public ::testing::Test {
protected:
    void SetUp() override {
        for (u8 i = 0; i < 3; ++i) report_cold_start(0, block(i).ram(), block(i).nv(), i);
        // With scope 1 a field's batch group selects the batch; scope 0 would send each Batch
        // Field to batch 0.
        setBatchScope(1);
        printer_driver().status.store(0);
    }
    void TearDown() override {
        // Tests create the queue with different depths, and one relies on there being none, so it
        // must not survive into the next test.
        ios::pipeDevDelete(kPrinterQueue);
        // A wire left on an input would put a channel's name in front of a later test's process
        // value.
        clear_wire_table(0);
        // The status word is shared by the process. Offline raises none of the three printer
        // alarms, so no error bit stays behind.
        printer_driver().status.store(PRINTER_OFFLINE);
    }
    static testsupport::BlockRun block(u8 instance) { return testsupport::BlockRun(report_CLASS_ID, instance); }
    static report_nv_t* nv(u8 instance = 0) { return reinterpret_cast<report_nv_t*>(block(instance).nv()); }
    // Inputs start at byte 4 of RAM and take 8 bytes each: a big-endian float, then the status
    // byte. Input 2 is at 4 + 16 = 20 and its status at 24.
    static u8* input(u8 k, u8 instance = 0) { return block(instance).ram() + 4 + 8 * k; }
    static void setText(u8 k, const std::string& text, u8 instance = 0) {
        unicode_ncopyFromAscii(nv(instance)->text + 101 * k, text.c_str(), 100);
    }
    static void setBatchScope(u8 scope) {
        reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(make_block_key(qv_instrument_CLASS_ID, 0)))->batch_scope =
            scope;
    }
    static void trigger(u8 instance = 0) {
        block(instance).ram()[0] = 1;
        EXPECT_EQ(report_Effects(0, block(instance).ram(), block(instance).nv(), 4, 0), 1);
        // The block has to clear the trigger bit itself.
        EXPECT_EQ(block(instance).ram()[0] & 1u, 0u);
    }
    static std::vector<Job> jobs() {
        std::vector<Job> out;
        // Without O_NONBLOCK the read after the last job would wait for ever. A missing queue
        // gives a negative descriptor and so an empty list, the same as a queue with no jobs.
        const int fd = ios::iosOpen(kPrinterQueue, O_RDONLY | O_NONBLOCK);
        char job[kPrintJobBytes + 1];
        for (long n; fd >= 0 && (n = ios::iosRead(fd, job, sizeof job)) > 0;) {
            const std::string text(job);
            // One read returns one whole job: text, zero byte, style. The style is therefore the
            // byte just after the terminator, and nothing may follow it.
            EXPECT_EQ(static_cast<std::size_t>(n), text.size() + 2);
            out.push_back({text, static_cast<u8>(job[text.size() + 1])});
        }
        if (fd >= 0) ios::iosClose(fd);
        return out;
    }
    std::vector<std::string> messages(unsigned group) {
        std::vector<std::string> texts;
        for (const auto& r : groups_.all(group)) {
            // Report text has category 256; a leading # marks anything else, so one comparison
            // checks both the wording and the kind of message.
            texts.push_back((testsupport::GroupQueues::category(r) == 256 ? "" : "#") +
                            testsupport::GroupQueues::text(r));
        }
        return texts;
    }
    static bool alarm(u8 n) {
        // The summary block has to run first so that its zero-terminated list reflects the current
        // alarms.
        testsupport::BlockRun(alm_summary_CLASS_ID, 0).run(1);
        for (const u8* l = alm_summary_system_alarm_list(); *l != 0; ++l) {
            if (*l == n) return true;
        }
        return false;
    }
    // Stands in for the printer task's queue; as nothing else reads it, the jobs wait there for
    // jobs().
    void printer() { ASSERT_EQ(ios::pipeDevCreate(kPrinterQueue, kPrinterQueueJobs, kPrintJobBytes), 0); }

    testsupport::GroupQueues groups_;
};

TEST_F(ReportBlock, ColdStartGivesTheDefaults) {
    const report_nv_t* n = nv(2);
    EXPECT_EQ(testsupport::narrow(n->descriptor), "Report 3");
    EXPECT_EQ(n->fields, 0);
    EXPECT_EQ(n->output_to, 0);
    for (u8 k = 0; k < 10; ++k) {
        EXPECT_EQ(n->field_type[k], TIME_AND_DATE);
        EXPECT_EQ(n->custom_message[k], 1);
        EXPECT_EQ(n->batch_group[k], 1);
        EXPECT_EQ(n->style[k], 0);
        EXPECT_EQ(n->text[101 * k], 0);
    }
}

TEST_F(ReportBlock, EachFieldTypeGivesItsText) {
    // Batch groups count from 1, so group 2 reads batch 1. Group 0 reads batch 0 too, as the rows
    // below expect.
    auto* batch1 = reinterpret_cast<batch_nv_t*>(exe_get_nv_data(make_block_key(batch_CLASS_ID, 1)));
    unicode_ncopyFromAscii(batch1->field, "Lot", 20);
    unicode_ncopyFromAscii(batch1->data_running, "A-17", 60);
    auto* batch0 = reinterpret_cast<batch_nv_t*>(exe_get_nv_data(make_block_key(batch_CLASS_ID, 0)));
    unicode_ncopyFromAscii(batch0->field, "Order", 20);
    unicode_ncopyFromAscii(batch0->data_running, "42", 60);
    auto* message = reinterpret_cast<CustomMessage_nv_t*>(exe_get_nv_data(make_block_key(CustomMessage_CLASS_ID, 49)));
    unicode_fromAscii(message->message, "Message fifty");
    auto* channel = reinterpret_cast<virtualchan_nv_t*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, 3)));
    unicode_fromAscii(channel->descriptor, "Oven");
    // The row number is also the field number: setUp gets it as k and prepares that field's input
    // or setting. The ten rows fill the ten fields a cold start sets up.
    struct Field {
        Type type;
        std::function<void(u8 k)> setUp;
        std::string text;  // "" sends nothing
    };
    const Field fields[] = {
        {RAW_TEXT, [](u8 k) { setText(k, "Shift report"); }, "Shift report"},
        {RAW_TEXT, [](u8) {}, ""},  // an empty text is no field
        {PROCESS_VALUE, [](u8 k) { store_be<f32>(input(k), 12.5f); }, "12.500000"},
        {PROCESS_VALUE,
         [](u8 k) {
             store_be<f32>(input(k), 12.5f);
             // The value stays a valid 12.5, so the status byte alone must turn the text into No
             // Data.
             input(k)[4] = 9;
         },
         "No Data"},
        {PROCESS_VALUE,
         [](u8 k) {
             store_be<f32>(input(k), -3.25f);
             write_wire_slot(find_empty_dest(), make_cisp(virtualchan_CLASS_ID, 3, 1, 3),
                             make_cisp(report_CLASS_ID, 0, static_cast<u8>(k + 1), 1), 0);
         },
         "Oven: -3.250000"},
        {PROCESS_VALUE,
         [](u8 k) {  // wired from something else than a channel's PV
             store_be<f32>(input(k), 1.0f);
             // Differs from the wire above in the last source number, 4 instead of 3, so the
             // descriptor must not be printed.
             write_wire_slot(find_empty_dest(), make_cisp(virtualchan_CLASS_ID, 3, 1, 4),
                             make_cisp(report_CLASS_ID, 0, static_cast<u8>(k + 1), 1), 0);
         },
         "1.000000"},
        {BATCH_FIELD, [](u8 k) { nv()->batch_group[k] = 2; }, "Lot: A-17"},
        {BATCH_FIELD, [](u8 k) { nv()->batch_group[k] = 0; }, "Order: 42"},
        {CUSTOM_MESSAGE, [](u8 k) { nv()->custom_message[k] = 60; }, "Message fifty"},  // the last of 50
        {LINE_FEED, [](u8 k) { nv()->line_feeds[k] = 2; }, "\r\n\r\n"},
    };
    printer();
    nv()->output_to = 2;
    nv()->fields = static_cast<u8>(std::size(fields));
    for (u8 k = 0; k < std::size(fields); ++k) {
        nv()->field_type[k] = fields[k].type;
        // Styles cycle through 0 to 3, so a job carrying its neighbour's style is noticed.
        nv()->style[k] = static_cast<u8>(k % 4);
        fields[k].setUp(k);
    }
    trigger();
    std::vector<Job> expectedJobs;
    std::vector<std::string> expectedMessages;
    for (u8 k = 0; k < std::size(fields); ++k) {
        // Of the ten rows the empty text sends nothing, leaving nine jobs plus the end of the
        // report. Line feeds go to the printer but are not logged, which leaves eight messages.
        if (fields[k].text.empty()) continue;
        expectedJobs.push_back({fields[k].text, static_cast<u8>(k % 4)});
        if (fields[k].type != LINE_FEED) expectedMessages.push_back(fields[k].text);
    }
    expectedJobs.push_back({"\x04", 0});
    const std::vector<Job> got = jobs();
    ASSERT_EQ(got.size(), expectedJobs.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].text, expectedJobs[j].text);
        if (j + 1 < got.size()) EXPECT_EQ(got[j].style, expectedJobs[j].style) << got[j].text;
    }
    EXPECT_EQ(messages(0), expectedMessages);
    EXPECT_EQ(messages(29), expectedMessages);  // Group Number 0: every group
    // In instrument scope every Batch Field reads batch 0.
    setBatchScope(0);
    nv()->fields = 1;
    nv()->field_type[0] = BATCH_FIELD;
    nv()->batch_group[0] = 2;
    trigger();
    EXPECT_EQ(messages(0), std::vector<std::string>{"Order: 42"});
}

TEST_F(ReportBlock, TimeAndDateLeadsWithTheTimeOfDay) {
    nv()->fields = 1;
    trigger();
    const auto texts = messages(4);
    ASSERT_EQ(texts.size(), 1u);
    // Output To and Group Number keep their defaults, so the text goes to every group and any one
    // will do. The pattern fixes just the leading time, since the rest depends on the clock.
    EXPECT_TRUE(std::regex_match(texts[0], std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} .*"))) << texts[0];
}

TEST_F(ReportBlock, OutputToAndGroupNumberChooseWhereFieldsGo) {
    printer();
    nv()->fields = 2;
    nv()->field_type[0] = RAW_TEXT;
    setText(0, "First");
    nv()->field_type[1] = LINE_FEED;
    nv()->line_feeds[1] = 1;
    // Group Number counts from 1 while messages() counts from 0, so 3 is read back as group 2.
    nv()->group = 3;
    trigger();  // Group
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(messages(2), std::vector<std::string>{"First"});
    EXPECT_TRUE(messages(0).empty());
    nv()->output_to = 1;  // Printer
    trigger();
    const auto printed = jobs();
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0].text, "First");
    EXPECT_EQ(printed[1].text, "\r\n");
    EXPECT_EQ(printed[2].text, "\x04");
    EXPECT_TRUE(messages(2).empty());
    nv()->fields = 0;  // nothing at all, not even the end of the report
    nv()->output_to = 2;
    trigger();
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(messages(2).empty());
}

TEST_F(ReportBlock, RefusedJobsAreAnnouncedAndTheGroupsStillGetTheFields) {
    nv(1)->output_to = 2;
    nv(1)->fields = 1;
    nv(1)->field_type[0] = RAW_TEXT;
    setText(0, "Kept", 1);
    trigger(1);  // no printer task yet: no queue; each field is printed first, then logged
    // A refusal does not stop the report: the field is still logged and the end of the report is
    // still tried, and refused in turn. Instance 1 announces itself as Report2.
    EXPECT_EQ(messages(0), (std::vector<std::string>{"#Report2:  Printer Error", "Kept", "#Report2:  Printer Error"}));
    ASSERT_EQ(ios::pipeDevCreate(kPrinterQueue, 1, kPrintJobBytes), 0);
    trigger(1);  // the field fills the queue: the end of the report finds it full
    EXPECT_EQ(messages(0), (std::vector<std::string>{"Kept", "#Report2:  Printer Queue Full"}));
}

TEST_F(ReportBlock, RulesFollowTheFieldsAndAWriterNeedsFullConfiguration) {
    nv()->fields = 2;
    nv()->field_type[1] = PROCESS_VALUE;
    u8* ram = block(0).ram();
    u8* n = block(0).nv();
    // Rules 0 and 1 are the block's own; then each field has seven, starting at 2 + 7 * k. Field 2
    // (k = 1) owns 9 to 15, field 3 starts at 16, and 72 is the first number past the tenth field.
    struct Case {
        u16 rule;
        u8 answer;
    } const cases[] = {
        {0, 1},  {1, 1},                     // Trigger; Group Number with Output To Group
        {9, 1},  {10, 1}, {11, 0}, {13, 0},  // field 2: type, Input, Custom Message, Text
        {15, 1}, {16, 0}, {17, 0},           // field 2 style; field 3 hidden
        {72, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(report_AvailAlt(c.rule, ram, n, 0, CONN_INTERNAL), c.answer) << c.rule;
    EXPECT_EQ(report_Effects(10, ram, n, 0, CONN_INTERNAL), 1);  // Input 2: its availability
    // Rule 3 is the input of field 1, which shows the time and has no use for one.
    EXPECT_EQ(report_Effects(3, ram, n, 0, CONN_INTERNAL), 0);
    nv()->output_to = 1;
    EXPECT_EQ(report_AvailAlt(1, ram, n, 0, CONN_INTERNAL), 0);
    connectionTableOpen();
    ASSERT_TRUE(connectionSlotOccupy(7, "127.0.0.1"));
    // The same Trigger rule answered 1 for CONN_INTERNAL above, so the refusal comes from the
    // connection and not from the settings.
    connectionSetWriting(7, true);  // a master that never logged in may not print
    EXPECT_EQ(report_AvailAlt(0, ram, n, 0, 7), 0);
    connectionSlotRelease(7);
    connectionTableClose();
}

TEST_F(ReportBlock, ThePrinterStatusRaisesAtMostOneAlarm) {
    struct Case {
        u32 status;
        // Error outranks paper out, which outranks paper low. The cases follow one another without
        // a reset, so each also shows that the alarm before it is withdrawn.
        bool error, out, low;
    } const cases[] = {
        {0, false, false, false},
        {PRINTER_OFFLINE, false, false, false},
        {PRINTER_PAPER_LOW, false, false, true},
        {PRINTER_PAPER_OUT | PRINTER_PAPER_LOW, false, true, false},
        {PRINTER_ERROR | PRINTER_PAPER_LOW, true, false, false},
        {PRINTER_ERROR | PRINTER_PAPER_OUT | PRINTER_OFFLINE, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        printer_driver().status.store(c.status);
        // The report block must run before alarm() does: it turns the status word into system
        // alarms, which the summary then lists.
        block(0).run(1);
        EXPECT_EQ(alarm(35), c.error);
        EXPECT_EQ(alarm(36), c.out);
        EXPECT_EQ(alarm(37), c.low);
    }
}

}  // namespace
