// The e-mail block: cold-start settings, the queue message a Trigger freezes (settings, expanded
// custom message, instance), "Email Overflow" on a full or missing queue and its clearing, and the
// mail task taking a queued mail to a server.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/connection.h"
#include "alarm/alm_summary.h"
#include "blockgen/CustomMessage.h"
#include "blockgen/alm_summary.h"
#include "blockgen/email.h"
#include "email/email.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "model/instances.h"
#include "smtp_peer.h"
#include "strings/unicode.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "testsupport/text16.h"

namespace {

// The same number sets the system flag and is looked for in the alarm list.
constexpr u8 kOverflow = 39;

// The tests work on instances 0 to 2 of the e-mail block. trigger() does what a wired Trigger
// does, take() reads the pipe in place of the mail task, and overflow() asks the alarm summary.
// The pipe exists only once a test creates it or runs a configuration cycle on instance 0.
class EmailBlock : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag, like the block settings, outlives a test, so both are put back before the next
        // one.
        alm_summary_update_system_flags(kOverflow, 0);
        for (u8 i = 0; i < 3; ++i) email_cold_start(0, block(i).ram(), block(i).nv(), i);
    }
    void TearDown() override {
        // The task that reads the queue is stopped before the pipe is deleted.
        email_stop_queue_task();
        ios::pipeDevDelete(kEmailPipe);
        alm_summary_update_system_flags(kOverflow, 0);
    }
    // A new BlockRun is made for each call. What the tests write has to live in the instance's own
    // data, which is why later calls still see it.
    static testsupport::BlockRun block(u8 instance) { return testsupport::BlockRun(email_CLASS_ID, instance); }
    static email_nv_t* nv(u8 instance) { return reinterpret_cast<email_nv_t*>(block(instance).nv()); }
    static email_ram_t* ram(u8 instance) { return reinterpret_cast<email_ram_t*>(block(instance).ram()); }
    template <std::size_t N>
    static void set(char16be (&field)[N], const std::string& text) {
        unicode_ncopyFromAscii(field, text.c_str(), static_cast<u16>(N - 1));
    }
    static void trigger(u8 instance) {
        ram(instance)->trigger = 1;
        email_Effects(0, block(instance).ram(), block(instance).nv(), 4, 0);  // as a wire writes it
        EXPECT_EQ(ram(instance)->trigger & 1u, 0u);
    }
    static bool overflow() {
        // The list reflects the flags after a cycle of the alarm summary, so one is run before
        // looking. A zero ends the list.
        testsupport::BlockRun(alm_summary_CLASS_ID, 0).run(1);
        for (const u8* l = alm_summary_system_alarm_list(); *l != 0; ++l) {
            if (*l == kOverflow) return true;
        }
        return false;
    }
    // The next queue message, or empty.
    static std::vector<u8> take() {
        // With O_NONBLOCK an empty queue gives an empty result at once, where a blocking read
        // would hang the test.
        const int fd = ios::iosOpen(kEmailPipe, O_RDONLY | O_NONBLOCK);
        // One byte more than a message holds, so that a message of the wrong length fails the size
        // checks instead of being cut to fit.
        std::vector<u8> m(kEmailMessageBytes + 1);
        const long n = ios::iosRead(fd, reinterpret_cast<char*>(m.data()), m.size());
        ios::iosClose(fd);
        m.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return m;
    }
    testsupport::GroupQueues groups_;
};

TEST_F(EmailBlock, ColdStartGivesTheDefaults) {
    const email_nv_t* n = nv(1);
    EXPECT_EQ(testsupport::narrow(n->host_name), "0.0.0.0");
    EXPECT_EQ(static_cast<f32>(n->port), 25.0f);
    EXPECT_EQ(testsupport::narrow(n->subject), "Subject");
    EXPECT_EQ(testsupport::narrow(n->errors_to), "");
    EXPECT_EQ(testsupport::narrow(n->text), "");
    EXPECT_EQ(n->attach, 0);
    EXPECT_EQ(n->message_number, 1);
}

TEST_F(EmailBlock, ATriggerQueuesTheSettingsAndTheExpandedMessage) {
    ASSERT_EQ(ios::pipeDevCreate(kEmailPipe, 24, kEmailMessageBytes), 0);
    // Message numbers in the settings start at 1, so instance 49 is message 50, the one that 60 is
    // held to.
    auto* last = reinterpret_cast<CustomMessage_nv_t*>(exe_get_nv_data(make_block_key(CustomMessage_CLASS_ID, 49)));
    unicode_fromAscii(last->message, "Message fifty");
    set(nv(2)->text, "Body");
    nv(2)->attach = 1;
    nv(2)->message_number = 60;  // beyond the 50 custom messages: the last one
    trigger(2);
    const std::vector<u8> m = take();
    ASSERT_EQ(m.size(), kEmailMessageBytes);
    // The message opens with a byte copy of the settings, followed by the expanded text and the
    // instance number at their own offsets.
    EXPECT_EQ(std::memcmp(m.data(), block(2).nv(), kEmailSettingsBytes), 0);
    EXPECT_EQ(testsupport::narrow(reinterpret_cast<const char16be*>(m.data() + kEmailAttachedOffset)), "Message fifty");
    EXPECT_EQ(m[kEmailInstanceOffset], 2);
    set(nv(2)->text, "Edited later");  // a queued mail keeps its copy
    // Changing the settings puts nothing into the queue without a trigger.
    EXPECT_TRUE(take().empty());
}

TEST_F(EmailBlock, AFullOrMissingQueueRaisesOverflowAndDropsTheMail) {
    trigger(0);  // no queue yet
    EXPECT_TRUE(overflow());
    ASSERT_EQ(ios::pipeDevCreate(kEmailPipe, 24, kEmailMessageBytes), 0);
    // These 24 fill the queue exactly, and the first of them to be accepted ends the overflow left
    // by the missing queue.
    for (int k = 0; k < 24; ++k) trigger(1);
    EXPECT_FALSE(overflow());  // a queued mail clears it
    trigger(1);                // the 25th
    EXPECT_TRUE(overflow());
    // Taking two mails out does not clear the flag by itself. It stays until a cycle of instance 0
    // sees the shorter queue.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(take().size(), kEmailMessageBytes);
    block(1).run(1);  // only instance 0 looks at the queue
    EXPECT_TRUE(overflow());
    block(0).run(1);  // 22 queued: below 23
    EXPECT_FALSE(overflow());
}

TEST_F(EmailBlock, AWritingConnectionWithoutFullConfigurationMayNotMail) {
    connectionTableOpen();
    ASSERT_TRUE(connectionSlotOccupy(7, "127.0.0.1"));
    // Slot 7 is both occupied and writing, so the same call differs only in who makes it: refused
    // for the slot, allowed for the internal connection.
    connectionSetWriting(7, true);  // a master that never logged in
    EXPECT_EQ(email_AvailAlt(0, block(0).ram(), block(0).nv(), 0, 7), 0);
    EXPECT_EQ(email_AvailAlt(0, block(0).ram(), block(0).nv(), 0, CONN_INTERNAL), 1);
    connectionSlotRelease(7);
    connectionTableClose();
}

TEST_F(EmailBlock, TheMailTaskSendsQueuedMailsInOrder) {
    // DATA needs a 354 before the client sends the body. All other lines, QUIT included, get a
    // plain 250.
    testsupport::ScriptedSmtp server({"220 hi\r\n"}, [](const std::string& line) -> std::vector<std::string> {
        if (line == "DATA") return {"354 go ahead\r\n"};
        return {"250 OK\r\n"};
    });
    block(0).run(1, FBLOCK_MODE_CONFIG);  // creates the queue and the task
    EXPECT_EQ(ram(0)->max_messages, 50);
    set(nv(1)->host_name, "127.0.0.1");
    nv(1)->port = static_cast<f32>(server.port());
    set(nv(1)->errors_to, "unit@plant.example");
    unicode_ncopyFromAscii(nv(1)->recipient, "one@plant.example", 60);
    trigger(1);
    EXPECT_NE(server.received().find("RCPT TO: <one@plant.example>\r\n"), std::string::npos);
    std::vector<std::vector<u8>> records;
    // The server answers in real time while the clock stands, so the announcement may come some
    // rounds later. The count keeps a missing one from looping for ever.
    for (int k = 0; k < 100000 && records.empty(); ++k) {
        ASSERT_TRUE(kernel::clockSettle());
        records = groups_.all(3);
    }
    ASSERT_EQ(records.size(), 1u);
    // Announcements count the blocks from 1, so instance 1 is "Email2".
    EXPECT_EQ(testsupport::GroupQueues::text(records[0]), "Email2: Sent successfully");
}

}  // namespace
