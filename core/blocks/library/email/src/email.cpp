// The e-mail block: a Trigger freezes a copy of the settings (and the expanded custom message) into
// one queue message for the mail task, without waiting; a full queue raises "Email Overflow".
#include <fcntl.h>

#include <atomic>
#include <cstring>

#include "access/rights.h"
#include "alarm/alm_summary.h"
#include "blockgen/CustomMessage.h"
#include "blockgen/email.h"
#include "custom_message/message_text.h"
#include "email/email.h"
#include "format/dictionary.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "model/instances.h"
#include "model/ram_instance.h"
#include "nvol/nvol.h"
#include "strings/unicode.h"

namespace {

constexpr u16 kTriggerRule = 0;
constexpr u8 kOverflowAlarm = 39;
constexpr int kQueueDepth = email_MAX_INSTANCES;
// Strictly below this count means at least two slots free, so the alarm does not flicker while the
// queue hovers near full.
constexpr int kAlarmClearBelow = email_MAX_INSTANCES - 1;
constexpr int kPauseTicks = 7;

// Claimed by exchange in email_start_queue_task, so one caller creates the pipe and task. The
// task's end, a failed start and email_stop_queue_task give it back.
std::atomic<bool> g_started{false};

email_nv_t* as_nv(u8* nv) { return reinterpret_cast<email_nv_t*>(nv); }
email_ram_t* as_ram(u8* ram) { return reinterpret_cast<email_ram_t*>(ram); }

u8 custom_message_count() { return GetMaxInstances(CustomMessage_CLASS_ID); }

// Returns -1 when the pipe cannot be opened or asked, which callers must tell apart from an empty
// queue.
int queued_messages() {
    const int fd = ios::iosOpen(kEmailPipe, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    int queued = 0;
    if (ios::iosIoctl(fd, ios::FIONMSGS, reinterpret_cast<std::intptr_t>(&queued)) != 0) queued = -1;
    ios::iosClose(fd);
    return queued;
}

// Opens the pipe non-blocking, so a full queue makes the write fail here instead of holding up the
// block that was triggered.
void queue_mail(u8* nv, u8 instance) {
    const int fd = ios::iosOpen(kEmailPipe, O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        alm_summary_update_system_flags(kOverflowAlarm, 1);
        return;
    }
    // Zero fill leaves the attached text as an empty, terminated string when no custom message is
    // copied in.
    u8 message[kEmailMessageBytes] = {};
    std::memcpy(message, nv, kEmailSettingsBytes);
    const email_nv_t* n = as_nv(nv);
    const u8 messages = custom_message_count();
    if (n->attach != 0 && messages > 0) {
        // The setting counts from 1 and the instances from 0. With 4 messages, settings 0 and 1
        // give index 0, 3 gives 2, and 9 is held to the last, 3.
        u8 k = static_cast<u8>(n->message_number > 0 ? n->message_number - 1 : 0);
        if (k >= messages) k = static_cast<u8>(messages - 1);
        const auto* custom =
            reinterpret_cast<const CustomMessage_nv_t*>(exe_get_nv_data(make_block_key(CustomMessage_CLASS_ID, k)));
        if (custom != nullptr) {
            parseParameterMessage(reinterpret_cast<char16be*>(message + kEmailAttachedOffset), custom->message);
        }
    }
    message[kEmailInstanceOffset] = instance;
    const long written = ios::iosWrite(fd, reinterpret_cast<const char*>(message), sizeof message);
    // Anything but a full-length write raises the alarm. A good write clears it at once, without
    // regard to kAlarmClearBelow.
    alm_summary_update_system_flags(kOverflowAlarm, written == static_cast<long>(sizeof message) ? 0 : 1);
    ios::iosClose(fd);
}

// The task and its pipe live for one power-up: once the task ends (the pipe removed at the board's
// teardown, or the task deleted) the next start-up creates both again.
void run_email_task(std::intptr_t) {
    struct Ended {
        ~Ended() { g_started.store(false); }
    } ended;
    monitor_email_queue();
}

}  // namespace

// The two RAM fields are refreshed on each call; the rest runs only while no task is claimed.
void email_start_queue_task(u8* ram, u8*) {
    email_ram_t* r = as_ram(ram);
    r->max_messages = custom_message_count();
    r->send_flag = 0;
    if (g_started.exchange(true)) return;
    // A pipe that already exists is reused. If the pipe or the task cannot be made, the claim is
    // dropped so that a later configuration pass tries again.
    const bool piped = ios::iosDevExists(kEmailPipe) ||
                       ios::pipeDevCreate(kEmailPipe, kQueueDepth, static_cast<int>(kEmailMessageBytes)) == 0;
    if (!piped || taskSpawn(task_table::kEmail, run_email_task, 0) == ERROR) {
        g_started.store(false);
    }
}

void monitor_email_queue() {
    const int fd = ios::iosOpen(kEmailPipe, O_RDONLY);
    if (fd < 0) return;
    // Static, which keeps over 2,000 bytes off the task's stack; it relies on a single task
    // running this loop.
    static u8 message[kEmailMessageBytes];
    while (ios::iosRead(fd, reinterpret_cast<char*>(message), sizeof message) == static_cast<long>(sizeof message)) {
        const bool attached = as_nv(message)->attach != 0;
        // The attach flag comes from the queued copy, not the live record. The result is ignored:
        // a failed mail has been announced and is not queued again.
        send_email(message, attached ? reinterpret_cast<const char16be*>(message + kEmailAttachedOffset) : nullptr,
                   message[kEmailInstanceOffset]);
        taskDelay(kPauseTicks);
    }
    ios::iosClose(fd);
}

// The pipe goes first, then a task that is still there is deleted, and last the flag is cleared so
// that a new start can build both.
void email_stop_queue_task() {
    ios::pipeDevDelete(kEmailPipe);
    const TASK_ID task = taskNameToId(task_table::kEmail.name);
    if (task != ERROR) taskDelete(task);
    g_started.store(false);
}

void email_execute(u8 mode, u8* ram, u8* nv, u8*, u8 instance) {
    if ((mode & FBLOCK_MODE_CONFIG) != 0) email_start_queue_task(ram, nv);
    // The overflow alarm is shared by the instances, so instance 0 alone polls the queue for it.
    if (instance != 0) return;
    const int queued = queued_messages();
    // A count of -1 leaves the alarm as it stands.
    if (queued >= 0 && queued < kAlarmClearBelow) alm_summary_update_system_flags(kOverflowAlarm, 0);
}

void email_cold_start(u8, u8*, u8* nv, u8) {
    email_nv_t* n = as_nv(nv);
    char16be text[101];
    nvol_write_string_m(unicode_fromAscii(text, "0.0.0.0"), n->host_name, std::size(n->host_name), 0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->port), 0, 25.0);
    const char16be empty[1] = {0};
    nvol_write_string_m(empty, n->errors_to, std::size(n->errors_to), 0);
    // The recipients are one array cut into slots of 61 characters, the same stride send_email
    // reads them with.
    for (std::size_t k = 0; k < std::size(n->recipient); k += 61) {
        nvol_write_string_m(empty, n->recipient + k, 61, 0);
    }
    const char16be* subject = PA_Get_Dict_String(make_cisp(email_CLASS_ID, 0, 0, 0), email_text::subject);
    nvol_write_string_m(subject != nullptr ? subject : empty, n->subject, std::size(n->subject), 0);
    nvol_write_string_m(empty, n->text, std::size(n->text), 0);
    nvol_write_uint8_m(0, &n->attach, 0);
    nvol_write_uint8_m(1, &n->message_number, 0);
}

u8 email_AvailAlt(u16, u8*, u8*, u8, u8 connection) {
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

// The fourth argument names the writer (a wire, a connection...), not the instance.
u8 email_Effects(u16 rule, u8* ram, u8* nv, u8, u8) {
    email_ram_t* r = as_ram(ram);
    if (rule != kTriggerRule || (r->trigger & 1u) == 0) return 1;
    const u8 instance = exe_instance_of_ram(email_CLASS_ID, ram);
    if (instance != kNoInstance) queue_mail(nv, instance);
    // Cleared even when no instance was found, so the next write of 1 triggers again; the other
    // bits are kept.
    r->trigger = static_cast<u8>(r->trigger & ~1u);
    return 1;
}
