// The system health block's cycle: power-up and revision messages, cold start reason, and each
// health condition turned into a system alarm, a group message and the LEDs.
#include "health/fb_system.h"

#include <cstdio>
#include <iterator>

#include "access/security_services.h"
#include "alarm/alm_summary.h"
#include "blockgen/velk_strings.h"
#include "board/leds.h"
#include "board/watchdog.h"
#include "dbstart/cold_start.h"
#include "format/dictionary.h"
#include "format/enum_text.h"
#include "history/am_archiver.h"
#include "instrument/instrument.h"
#include "io_blocks/io_module.h"
#include "io_spi/io_functions.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "queues/group_message.h"
#include "sntp/sntp_task.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "virtualchan/math_failures.h"
#include "wiring/wiring.h"

namespace {

constexpr u8 kGroupClass = 0xE7;
constexpr u8 kGroupMessages = 9;  // text-table enumerations
constexpr u8 kSystemMessages = 11;
constexpr u32 kCategoryEvents = 1;
constexpr u32 kCategoryPowerUp = 4;
constexpr int kLedBattery = 2;

// System alarm numbers.
constexpr u8 kAlarmBattery = 2, kAlarmClock = 3, kAlarmChannelError = 4, kAlarmFtpTooSlow = 8, kAlarmStorage = 11;
constexpr u8 kAlarmMaths = 12;
constexpr u8 kAlarmMediaTooSlow = 14, kAlarmSntp = 20, kAlarmTimeSync = 21, kAlarmDatabase = 28, kAlarmNvol = 29;
constexpr u8 kAlarmWiring = 31, kAlarmStorm = 32, kAlarmModules = 38;

// Texts of the group messages enumeration.
constexpr i32 kTextBattery = 15, kTextDatabase = 16, kTextNvol = 17, kTextClock = 18, kTextWiring = 19;
constexpr i32 kTextFtpTooSlow = 20, kTextMediaTooSlow = 21, kTextStormBegins = 22, kTextStormEnds = 24;
constexpr i32 kTextSntp = 25, kTextTimeSync = 26, kTextStorageFull = 27, kTextStorageRoom = 28, kTextJournalLost = 29;
constexpr i32 kTextSecurityDefaulted = 30, kTextSecurityFileRepaired = 31;
// Texts of the system messages enumeration.
constexpr i32 kTextPowerUp = 0, kTextConfigRevision = 2, kTextSecurityRevision = 3;
constexpr i32 kTextUserDefault = 10, kTextNvolFailed = 11, kTextBadRevision = 12;

constexpr u8 kMsgConfigChanged = 0x01, kMsgSecurityChanged = 0x02;

const QioSystem* ioSystem() { return &Q5810IOSystem_16w; }

}  // namespace

fb_system::fb_system(const FbSystemHooks& hooks) : hooks_(hooks) {}

u8 fb_system::sendGroupMessage(u32 category, const char16be* text) const {
    static const char16be kEmpty[1] = {};
    GroupMessageRecord record;
    // A missing text goes out as an empty message. The answer counts the instances of the group
    // class, not the writes that succeeded.
    const std::size_t length = group_msg::build(record, category, text != nullptr ? text : kEmpty);
    group_msg::write(&record, length, kAllGroups);
    return GetMaxInstances(kGroupClass);
}

// Joins the text, the revision and, when previous is given, a dictionary word and the older
// number. The parts are appended to line one by one, which is why it starts zeroed. At power-up
// previous is null, as there is nothing to compare with.
void fb_system::sendRevision(u32 category, i32 text, u32 revision, const u32* previous) {
    char16be line[kGroupMessageMaxText + 1] = {};
    unicode_concatFromUnicode(line, std::size(line), PA_Get_Enum_String(kSystemMessages, text), 0);
    char number[16];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(revision));
    unicode_concatFromAscii(line, std::size(line), number, 1);
    if (previous != nullptr) {
        unicode_concatFromUnicode(line, std::size(line), PA_Get_Dictionary_String(velk_strings_text::was), 1);
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(*previous));
        unicode_concatFromAscii(line, std::size(line), number, 1);
    }
    sendGroupMessage(category, line);
}

// Runs once, in the first update. Besides sending the messages it keeps both revisions as the
// baseline that revisionChanges later reports as the older number.
void fb_system::powerUp() {
    sendGroupMessage(kCategoryPowerUp, PA_Get_Enum_String(kSystemMessages, kTextPowerUp));
    // The hook may be null but its answer may not: the first character is read at once, and ""
    // means no loss.
    if (hooks_.journal_loss != nullptr && hooks_.journal_loss()[0] != '\0')
        sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kGroupMessages, kTextJournalLost));
    if (hooked(hooks_.security_file_repaired))
        sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kGroupMessages, kTextSecurityFileRepaired));
    configRevision_ = static_cast<u32>(instrument_get_config_revision());
    sendRevision(kCategoryPowerUp, kTextConfigRevision, configRevision_, nullptr);
    securityRevision_ = static_cast<u32>(instrument_get_security_revision());
    sendRevision(kCategoryPowerUp, kTextSecurityRevision, securityRevision_, nullptr);
    powerUpPending_ = 0;
}

// The reason is taken and cleared in one step, so a reason set meanwhile is never lost.
void fb_system::coldStartReason() {
    const u8 reason = g_coldstart_msg.exchange(0);
    if (reason == 0) return;
    // Reasons 2 and 5 give the non-volatile failure text and 3 the bad revision text; another
    // nonzero reason, such as 1 or 4, gives the user default text.
    const i32 text = reason == 2 || reason == 5 ? kTextNvolFailed : reason == 3 ? kTextBadRevision : kTextUserDefault;
    sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kSystemMessages, text));
}

void fb_system::revisionChanges() {
    // Both bits are cleared and their earlier values read in one atomic step, so a change flagged
    // while the messages are built waits for the next cycle; the other bits stay.
    const u8 flags = g_instrument_msg_flags.fetch_and(static_cast<u8>(~(kMsgConfigChanged | kMsgSecurityChanged)));
    if ((flags & kMsgConfigChanged) != 0) {
        const u32 now = static_cast<u32>(instrument_get_config_revision());
        // Several changes between two cycles give one message: from 7 through 8 and 9 to 10, it
        // reports 10 with 7 as the older number.
        sendRevision(kCategoryEvents, kTextConfigRevision, now, &configRevision_);
        configRevision_ = now;
    }
    if ((flags & kMsgSecurityChanged) != 0) {
        const u32 now = static_cast<u32>(instrument_get_security_revision());
        sendRevision(kCategoryEvents, kTextSecurityRevision, now, &securityRevision_);
        securityRevision_ = now;
    }
}

bool fb_system::said(bool present, u8& flag, i32 text) {
    // Clearing the flag on absence arms the next message: a condition that reads absent, present,
    // present, absent, present over five cycles is announced in the second and the fifth.
    if (!present) {
        flag = 0;
        return false;
    }
    if (flag == 0) sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kGroupMessages, text));
    flag = 1;
    return true;
}

void fb_system::reported(bool present, u8& flag, u8 alarm, i32 text) {
    // The alarm is written at each call, changed or not, while the message goes out only when the
    // condition arises.
    alm_summary_update_system_flags(alarm, said(present, flag, text) ? 1 : 0);
}

// A full storage is said when it arises and again when room returns (the recording stops and
// resumes with it).
void fb_system::storage() {
    const bool full = hooked(hooks_.storage_full);
    // Tested before reported, which clears storageReported_ once there is room and with it the
    // sign that a full storage was announced.
    if (!full && storageReported_ != 0)
        sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kGroupMessages, kTextStorageRoom));
    reported(full, storageReported_, kAlarmStorage, kTextStorageFull);
    // Called for its effect in each cycle that has room; the answer is not used.
    if (!full) hooked(hooks_.rewrite_security_file);
}

void fb_system::battery() {
    const bool fault = sysQuillmereBatteryGetStatus() == 0;
    // Read before reported sets the flag, so flashing is commanded once per fault; the steady LED
    // is set again in each good cycle.
    const bool first = fault && batteryReported_ == 0;
    reported(fault, batteryReported_, kAlarmBattery, kTextBattery);
    if (first) sysQuillmereSetLedState(kLedBattery, LED_FLASHING);
    if (!fault) sysQuillmereSetLedState(kLedBattery, LED_ON);
}

void fb_system::modules() {
    const u8 count = qioQ5100GetMaximumNumberOfModules(ioSystem());
    bool channelFail = false, mismatch = false;
    for (u8 m = 0; m < count; ++m) {
        // After the first failing channel the short circuit asks no further module about channels,
        // but the loop runs on because a mismatch may still turn up, and the other way round.
        channelFail = channelFail || io_module_analogue_ip_chan_fail(m) != 0;
        mismatch = mismatch || io_module_missing_or_faulty(m) != 0;
    }
    alm_summary_update_system_flags(kAlarmChannelError, channelFail ? 1 : 0);
    if (instrument_in_lockdown()) {
        // In lockdown the Fault LED is held on and the modules alarm is left as it was; the
        // channel alarm has already been updated.
        sysQuillmereSetLedState(QUILLMERE_LED_FAULT, LED_ON);
    } else {
        alm_summary_update_system_flags(kAlarmModules, mismatch ? 1 : 0);
        sysQuillmereSetLedState(QUILLMERE_LED_FAULT, mismatch ? LED_ON : LED_OFF);
    }
}

// Does not go through reported, since the end of a storm has its own message and console line.
// While a storm lasts, later cycles return at once; without one, the alarm is cleared in each
// cycle.
void fb_system::broadcastStorm() {
    const bool storm = hooks_.broadcast_storm_active != nullptr && hooks_.broadcast_storm_active();
    auto print = [this](const char* line) {
        if (hooks_.console != nullptr) {
            hooks_.console(line);
        } else {
            std::fputs(line, stdout);
        }
    };
    if (storm) {
        if (stormReported_ != 0) return;
        sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kGroupMessages, kTextStormBegins));
        alm_summary_update_system_flags(kAlarmStorm, 1);
        stormReported_ = 1;
        print("Broadcast storm detected - Entering rate protection mode!\n");
        return;
    }
    if (stormReported_ != 0) {
        sendGroupMessage(kCategoryEvents, PA_Get_Enum_String(kGroupMessages, kTextStormEnds));
        print("Broadcast storm finished - Resuming normal communications!\n");
    }
    stormReported_ = 0;
    alm_summary_update_system_flags(kAlarmStorm, 0);
}

// Makes one pass over the conditions per cycle. powerUp comes first because it loads the revisions
// that revisionChanges compares with.
void fb_system::update() {
    if (powerUpPending_ != 0) powerUp();
    if (upgradeLogPending_ != 0) {
        // Cleared before the hook runs, so the log is asked for once, whatever the hook does.
        upgradeLogPending_ = 0;
        if (hooks_.handle_upgrade_file != nullptr) hooks_.handle_upgrade_file();
    }
    coldStartReason();
    revisionChanges();
    battery();
    reported(SNTPServerFailure() != 0, sntpReported_, kAlarmSntp, kTextSntp);
    reported(SNTPTimeSyncFailure() != 0, timeSyncReported_, kAlarmTimeSync, kTextTimeSync);
    reported(nvol_is_PAdatabase_invalid(), databaseReported_, kAlarmDatabase, kTextDatabase);
    // Invalid non-volatile data: the mirror's background check, or both stored copies of the
    // security table, each with its own message.
    const bool nvolInvalid = said(nvol_is_nvol_section_invalid(), nvolReported_, kTextNvol);
    const bool securityLost = said(hooked(hooks_.security_defaulted), securityReported_, kTextSecurityDefaulted);
    // Two conditions share this alarm, so said is used for them and the results are joined here;
    // with reported, the second would overwrite the first. Both are evaluated beforehand, so
    // neither message is skipped.
    alm_summary_update_system_flags(kAlarmNvol, nvolInvalid || securityLost ? 1 : 0);
    storage();
    reported(system_ticks_clock_failure(), clockReported_, kAlarmClock, kTextClock);
    reported(exe_get_wiring_failure() != 0, wiringReported_, kAlarmWiring, kTextWiring);
    // This alarm follows the condition without a message to the group logs.
    alm_summary_update_system_flags(kAlarmMaths, virtualchan_any_math_failure() ? 1 : 0);
    modules();
    reported(ftpArchivingTooSlow.load() != 0, ftpReported_, kAlarmFtpTooSlow, kTextFtpTooSlow);
    reported(mediaArchivingTooSlow.load() != 0, mediaReported_, kAlarmMediaTooSlow, kTextMediaTooSlow);
    broadcastStorm();
}

// The three entries cast block without a check, so it must point to a living fb_system.
void C_inter_system_start(void* block) { static_cast<fb_system*>(block)->start(); }
void C_inter_system_recreate(void* block) { static_cast<fb_system*>(block)->recreate(); }
void C_inter_system_update(void* block) { static_cast<fb_system*>(block)->update(); }
