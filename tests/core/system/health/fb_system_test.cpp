// The system health block's cycle: power-up and revision messages, cold start reasons, each
// health condition as a system alarm and one message, the storm's console lines and the LEDs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "access/security_services.h"
#include "alarm/alm_summary.h"
#include "blockgen/alm_summary.h"
#include "board/leds.h"
#include "dbstart/cold_start.h"
#include "health/fb_system.h"
#include "history/am_archiver.h"
#include "instrument/instrument.h"
#include "nvol/nvol.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "virtualchan/math_failures.h"

namespace {

// These variables stand for what the instrument would report. They are at file level so that the
// hooks below can be lambdas without captures; SetUp puts them back for each test.
std::vector<std::string> g_console;
bool g_storm = false;
bool g_storageFull = false;
bool g_securityDefaulted = false;
const char* g_journalLoss = "";

class FbSystemTest : public ::testing::Test {
protected:
    testsupport::GroupQueues queues;
    testsupport::BlockRun summary{alm_summary_CLASS_ID, 0};
    // GoogleTest builds a new fixture for each test, so each test starts with a block that has not
    // run yet and whose first cycle is the power-up.
    fb_system block{FbSystemHooks{nullptr, [] { return g_storm; },
                                  [](const char* line) { g_console.emplace_back(line); }, [] { return g_storageFull; },
                                  [] { return g_journalLoss; }, [] { return g_securityDefaulted; }}};

    void SetUp() override {
        g_console.clear();
        g_storm = false;
        g_storageFull = false;
        g_securityDefaulted = false;
        g_journalLoss = "";
        // The system alarm flags are global and outlive the fixture, so they are cleared here and
        // again in TearDown.
        for (u8 n = 1; n <= ALM_SYSTEM_ALARM_COUNT; ++n) alm_summary_update_system_flags(n, 0);
        std::memset(summary.ram(), 0, sizeof(alm_summary_ram_t));
        // These two numbers reappear in the messages: the block announces them at power-up and
        // names them later as the old revisions.
        instrument_set_config_revision(12);
        instrument_set_security_revision(4);
        g_coldstart_msg.store(0);
        g_instrument_msg_flags.store(0);
    }
    // Everything here is shared by the whole program, so an alarm condition or user table left set
    // would carry over into whichever test runs next.
    void TearDown() override {
        ftpArchivingTooSlow.store(0);
        mediaArchivingTooSlow.store(0);
        virtualchan_update_math_failure_flags(17, 0);
        security_ports::set_user_table(nullptr);
        for (u8 n = 1; n <= ALM_SYSTEM_ALARM_COUNT; ++n) alm_summary_update_system_flags(n, 0);
    }
    // One cycle of the block, then the summary's, as the engine ends its cycle; the messages that
    // group 1 received.
    std::vector<std::string> cycle() {
        // The block goes first because it sets the flags from which the summary makes its alarm
        // list; alarms() then shows the state of this same cycle.
        block.update();
        summary.run(1);
        std::vector<std::string> texts;
        // Reading a queue also empties it, which is why a second cycle without news returns
        // nothing. Each entry is the category, a space and the text, as in "4 System power up".
        for (const auto& r : queues.all(0))
            texts.push_back(std::to_string(testsupport::GroupQueues::category(r)) + " " +
                            testsupport::GroupQueues::text(r));
        // Queues count from 0, so 0 and 29 are groups 1 and 30. Only the number of messages is
        // compared, not their text.
        EXPECT_TRUE(queues.all(29).size() == texts.size()) << "every group gets the same messages";
        return texts;
    }
    static std::vector<int> alarms() {
        std::vector<int> out;
        // The list ends at a zero. The limit of 40 entries stops the loop if the zero is not where
        // it should be.
        for (const u8* l = alm_summary_system_alarm_list(); *l != 0 && out.size() < 40; ++l) out.push_back(*l);
        return out;
    }
};

TEST_F(FbSystemTest, PowerUpAnnouncesItselfAndTheRevisionsOnce) {
    EXPECT_EQ(cycle(),
              (std::vector<std::string>{"4 System power up", "4 Config Revision: 12", "4 Security Revision: 4"}));
    EXPECT_TRUE(cycle().empty());
}

TEST_F(FbSystemTest, RevisionChangesNameTheOldRevision) {
    // The first cycle takes the power-up messages out of the way, so the next one returns just
    // what the test causes. Most tests below begin like this.
    cycle();
    instrument_set_config_revision(13);
    // 0x01 reports a new configuration revision, and 0x04 is a bit this test expects the block to
    // leave alone: 0x05 goes in and 0x04 must remain. The instrument already holds 13, so "was 12"
    // can come only from what the block remembered.
    g_instrument_msg_flags.store(0x01 | 0x04);
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Config Revision: 13 was 12"}));
    EXPECT_EQ(g_instrument_msg_flags.load(), 0x04) << "other bits stay";
    instrument_set_security_revision(5);
    // 0x02 reports a new security revision. The store replaces the whole value, so the 0x04 left
    // from before is gone too.
    g_instrument_msg_flags.store(0x02);
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Security Revision: 5 was 4"}));
    EXPECT_TRUE(cycle().empty());
}

TEST_F(FbSystemTest, ColdStartReasons) {
    cycle();
    // Reasons 2 and 5 share one text, so both are listed to show that neither is dropped.
    const struct {
        u8 reason;
        const char* text;
    } rows[] = {
        {1, "1 Default configuration requested by the user."},
        {2, "1 Instrument non-volatile memory has failed. Instrument has reverted to default configuration."},
        {5, "1 Instrument non-volatile memory has failed. Instrument has reverted to default configuration."},
        {3, "1 Invalid database revision. Instrument has reverted to default configuration."},
    };
    for (const auto& r : rows) {
        g_coldstart_msg.store(r.reason);
        EXPECT_EQ(cycle(), (std::vector<std::string>{r.text})) << int{r.reason};
        // The block sets the reason back to 0 once it has reported it, so the same cold start is
        // not announced again in the next cycle.
        EXPECT_EQ(g_coldstart_msg.load(), 0);
    }
}

// A reported condition: one message and its alarm while it lasts, the alarm gone once it clears,
// and one message again when it comes back.
TEST_F(FbSystemTest, ReportedConditionsRaiseTheirAlarmAndOneMessage) {
    // Each row ties the flag that reports a condition to the number of its system alarm and the
    // text of its message.
    struct Row {
        const char* what;
        std::atomic<u8>* flag;
        int alarm;
        const char* text;
    } const rows[] = {
        {"FTP archiving too slow", &ftpArchivingTooSlow, 8, "1 FTP archive too slow"},
        {"media archiving too slow", &mediaArchivingTooSlow, 14, "1 Media archive too slow"},
    };
    cycle();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.flag->store(1);
        EXPECT_EQ(cycle(), (std::vector<std::string>{r.text}));
        // The flag is still set here: the message belongs to the moment the condition begins,
        // while the alarm lasts as long as the flag does.
        EXPECT_TRUE(cycle().empty());
        EXPECT_EQ(alarms(), (std::vector<int>{r.alarm}));
        r.flag->store(0);
        EXPECT_TRUE(cycle().empty());
        EXPECT_TRUE(alarms().empty());
        r.flag->store(1);
        EXPECT_EQ(cycle(), (std::vector<std::string>{r.text}));
        // The flag is cleared and one more cycle run, so that the next row finds an empty alarm
        // list and can expect its own alarm alone.
        r.flag->store(0);
        cycle();
    }
}

// The instrument's storage on the host's disk: full raises its alarm with a message, and room again
// clears it with another (the recording stops and resumes with it).
TEST_F(FbSystemTest, AFullStorageIsAnAlarmAndAMessageAndItsEndAnother) {
    cycle();
    g_storageFull = true;
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Instrument storage full, recording stopped"}));
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(alarms(), (std::vector<int>{11}));
    g_storageFull = false;
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Instrument storage available, recording resumed"}));
    // The message about the end is also sent once, although the storage stays available.
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(alarms().empty());
}

// Defaults the security table fell back to: an alarm (invalid non-volatile data) and a message
// while the Engineer has no password; the alarm stays while the mirror's own check fails too.
TEST_F(FbSystemTest, SecurityDefaultsAreAnAlarmAndAMessageUntilTheEngineerHasAPassword) {
    cycle();
    g_securityDefaulted = true;
    EXPECT_EQ(cycle(),
              (std::vector<std::string>{"1 Security table unreadable, defaults loaded: set the Engineer password"}));
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(alarms(), (std::vector<int>{29}));
    // A second cause of the same alarm 29. It has a message of its own, but the alarm list still
    // holds a single entry.
    nvol_invalid_section.store(1);
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Invalid nvol section"}));
    // The first cause ends without a message, and the alarm must stay because the second still
    // holds. It clears only when both are gone.
    g_securityDefaulted = false;
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(alarms(), (std::vector<int>{29})) << "the mirror's check still fails";
    nvol_invalid_section.store(0);
    cycle();
    EXPECT_TRUE(alarms().empty());
}

// A journal the start could not trust is said once, with the power-up.
TEST_F(FbSystemTest, AnUntrustedJournalIsSaidWithThePowerUp) {
    // Set before the first cycle, since the loss is reported with the power-up. The reason given
    // here does not appear in the message, whose text is fixed; it comes after the power-up line
    // and before the revisions.
    g_journalLoss = "the header of memories.journal does not check out";
    EXPECT_EQ(cycle(), (std::vector<std::string>{"4 System power up", "1 Memory journal damaged, recent changes lost",
                                                 "4 Config Revision: 12", "4 Security Revision: 4"}));
    EXPECT_TRUE(cycle().empty());
}

// A security file the start wrote again is said with the power-up; one that missed a change is
// asked to be written again while the storage has room, never while it is full.
TEST_F(FbSystemTest, TheSecurityFileIsSaidWhenRepairedAndRewrittenWhileThereIsRoom) {
    // Static, so that the lambdas can use them without a capture.
    static bool repaired = true;
    static int rewrites = 0;
    FbSystemHooks hooks = block.hooks();
    // The exchange returns true the first time and false from then on, so the repair is reported
    // to the block once.
    hooks.security_file_repaired = [] { return std::exchange(repaired, false); };
    // Counts the calls and always reports success, as the count is at least 1 after it has been
    // raised.
    hooks.rewrite_security_file = [] { return ++rewrites > 0; };
    // The changed hooks need a block of their own, as they are passed in when a block is built.
    // The fixture's block is not run in this test.
    fb_system own(hooks);
    own.update();
    summary.run(1);
    std::vector<std::string> texts;
    for (const auto& r : queues.all(0)) texts.push_back(testsupport::GroupQueues::text(r));
    EXPECT_EQ(texts, (std::vector<std::string>{"System power up",
                                               "Security file disagreed with the instrument's table, written again",
                                               "Config Revision: 12", "Security Revision: 4"}));
    EXPECT_EQ(rewrites, 1);
    g_storageFull = true;
    own.update();
    EXPECT_EQ(rewrites, 1) << "not while the storage is full";
    g_storageFull = false;
    // With room again the block asks once more, so the pause was due to the full storage and not
    // to the rewrite of the first cycle having succeeded.
    own.update();
    EXPECT_EQ(rewrites, 2);
}

TEST_F(FbSystemTest, MathsFailureIsAnAlarmWithoutMessage) {
    cycle();
    virtualchan_update_math_failure_flags(17, 1);
    // The alarm list shows the failure, but no group gets a message, unlike the conditions above
    // that send one when they begin.
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(alarms(), (std::vector<int>{12}));
    virtualchan_update_math_failure_flags(17, 0);
    cycle();
    EXPECT_TRUE(alarms().empty());
}

TEST_F(FbSystemTest, BroadcastStormIsAnnouncedWhenItBeginsAndEnds) {
    cycle();
    g_storm = true;
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Broadcast storm detected"}));
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(alarms(), (std::vector<int>{32}));
    g_storm = false;
    EXPECT_EQ(cycle(), (std::vector<std::string>{"1 Broadcast storm ended"}));
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(alarms().empty());
    // Checked after all the cycles, so it also proves that each line was printed once and not
    // repeated while the state lasted.
    EXPECT_EQ(g_console, (std::vector<std::string>{"Broadcast storm detected - Entering rate protection mode!\n",
                                                   "Broadcast storm finished - Resuming normal communications!\n"}));
}

TEST_F(FbSystemTest, LedsShowTheBatteryAndTheFaultLightInLockdown) {
    cycle();
    // The battery light is on when all is well, the reverse of the fault light, which is off until
    // something is wrong.
    EXPECT_EQ(sysQuillmereGetLedState(2), LED_ON) << "a battery not reported flat";
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_OFF) << "no module missing";
    static const UserTableHooks locked{.in_lockdown = [](void*) { return true; }};
    // No module is missing, so the fault light that follows can come only from the lockdown.
    security_ports::set_user_table(&locked);
    cycle();
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_ON);
    // The lights are set during a cycle, so removing the lockdown shows only after the next one
    // has run.
    security_ports::set_user_table(nullptr);
    cycle();
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_OFF);
}

}  // namespace
