// The recording group block: cold start, rules, write effects and the per-cycle step.
#include <cstdio>
#include <iterator>

#include "access/connection.h"
#include "access/rights.h"
#include "audit/audit_trail.h"
#include "blockgen/qv_group.h"
#include "group/group.h"
#include "group_hooks.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"
#include "param/rules.h"
#include "param/seams.h"
#include "queues/group_message.h"
#include "strings/unicode.h"

namespace {

// Sets up, guards and runs one recording group block. Cold start writes the stored defaults,
// AvailAlt decides whether a rule is granted, Effects reacts to a parameter after it is written,
// and execute does the cyclic work. Each of these gets raw record pointers and views them through
// as_ram and as_nv, while the hook table g_hooks is shared by all groups. Within a cycle an
// acknowledge request is served first, then alarm transitions are collected, and the resulting
// messages are sent last.
constexpr u8 kEngine = 0;
constexpr i32 kTenSeconds = 6;
constexpr u8 kGridLinear = 1;
constexpr u8 kMajorDivisions = 5;
constexpr u8 kMinorDivisions = 1;
constexpr u8 kNotes = 10;
constexpr std::size_t kNoteChars = 101;
constexpr u8 kZoomOffset = 9;
constexpr u8 kSupervisorLevel = 2;
constexpr u8 kAcknowledgeRequest = 0x01;

// Rules of the class; point slot n (1..240) has rule n + 2.
constexpr u16 kFirstPointRule = 3;
// With 240 points this is 242, directly below kSuspendAvail; a larger table would run into the
// fixed rule numbers that follow.
constexpr u16 kLastPointRule = kFirstPointRule + GROUP_POINTS - 1;
constexpr u16 kSuspendAvail = 243;
constexpr u16 kStatusAvail = 244;
constexpr u16 kSuspendAlter = 245;
constexpr u16 kIntervalAlter = 246;
constexpr u16 kAcknowledgeAlter = 249;
constexpr u16 kNoteAlter = 250;
constexpr u8 kPermAlarmAcknowledge = 4;

// Pairs the kind handed to groupSendAlarmMessage with the bit that selects it in the pending
// bytes. The masks are separate bits, so one point can have several kinds waiting at once.
struct AlarmKind {
    u8 kind;
    u8 mask;
};
// Reported in this order: became active, acknowledged, became inactive.
constexpr AlarmKind kMessageOrder[] = {{1, 1}, {2, 4}, {0, 2}};

GroupHooks g_hooks;

qv_group_ram_t* as_ram(u8* ram) { return reinterpret_cast<qv_group_ram_t*>(ram); }
qv_group_nv_t* as_nv(u8* nv) { return reinterpret_cast<qv_group_nv_t*>(nv); }

// The group index of a RAM record inside the class's data area.
u8 group_of(const u8* ram) {
    // The index is the distance from record 0 in whole records: a pointer two record sizes past it
    // gives 2. The pointer must be the start of a record in this class's area.
    const u8* first = exe_get_RAM_data(make_block_key(qv_group_CLASS_ID, 0));
    return static_cast<u8>((ram - first) / qv_group_RAM_BYTES);
}

void write_text(char16be* dest, std::size_t capacity, const char* ascii) {
    char16be staged[kNoteChars] = {};
    // Capacity must be at least 1, since room - 1 would wrap at 0. At the full 101 characters the
    // commit is 202 bytes, which still fits its 8-bit length.
    const std::size_t room = capacity < std::size(staged) ? capacity : std::size(staged);
    unicode_ncopyFromAscii(staged, ascii, static_cast<u16>(room - 1));
    // All of the room is written, not just the text, so the zeros in staged also wipe the tail of
    // a longer old text.
    instrument_block::nv_write(dest, staged, static_cast<u8>(room * sizeof(char16be)), kEngine);
}

void write_i32(bei32* dest, i32 value) { instrument_block::nv_write_i32(dest, value, kEngine); }

// Answers from the block's state and the write source alone, before permissions are considered.
// Rules without a case, such as 0 to 2, 247 and 248, are refused.
bool base_answer(u16 rule, const qv_group_nv_t* n, u8 source) {
    if (rule >= kFirstPointRule && rule <= kLastPointRule) return true;
    switch (rule) {
        case kSuspendAvail: return n->enable != 0;
        case kStatusAvail: return source == WS_COMMS || source == WS_UI_5;
        case kSuspendAlter: return source == WS_WIRE;
        case kIntervalAlter:
        case kAcknowledgeAlter:
        case kNoteAlter: return true;
        default: return false;
    }
}

// Queues "user,note" for the group. The note is emptied only after its text has been copied into
// the message; clearing the first character is enough to make it an empty string.
void send_note(u8* ram, u8 connection) {
    qv_group_ram_t* r = as_ram(ram);
    char16be text[kGroupMessageMaxText + 1] = {};
    audit_user_name(connectionGetLoggedInUser(connection, USER_SESSION), text, std::size(text));
    unicode_concatFromAscii(text, std::size(text), ",", 0);
    unicode_concatFromUnicode(text, std::size(text), r->note, 0);
    send_message_to_group_q(group_of(ram), text);
    r->note[0] = 0;
}

}  // namespace

namespace group {

u64 history_drive_size() { return g_hooks.history_drive_size != nullptr ? g_hooks.history_drive_size() : 0; }
u64 history_drive_free() { return g_hooks.history_drive_free != nullptr ? g_hooks.history_drive_free() : 0; }
u8 recording_status(u8 group) { return g_hooks.recording_status != nullptr ? g_hooks.recording_status(group) : 0; }
i32 recording_interval_ms(u8 group) {
    // Unlike its neighbours, this falls back to the group's own calculated interval rather than to
    // 0.
    return g_hooks.recording_interval_ms != nullptr ? g_hooks.recording_interval_ms(group)
                                                    : getRecordingInterval(group);
}
void set_zoom_limit_hi(u8 value) {
    if (g_hooks.set_zoom_limit_hi != nullptr) g_hooks.set_zoom_limit_hi(value);
}

}  // namespace group

void group_set_hooks(const GroupHooks& hooks) { g_hooks = hooks; }
const GroupHooks& group_hooks() { return g_hooks; }

void qv_group_cold_start(u8, u8* ram, u8* nv, u8 instance) {
    qv_group_nv_t* n = as_nv(nv);
    char text[24];
    std::snprintf(text, sizeof text, "Group %u", static_cast<unsigned>(instance) + 1);
    write_text(n->descriptor, std::size(n->descriptor), text);
    write_i32(&n->trend_interval_a, kTenSeconds);
    write_i32(&n->trend_interval_b, kTenSeconds);
    instrument_block::nv_write_u8(&n->grid_type, kGridLinear, kEngine);
    instrument_block::nv_write_u8(&n->major_divisions, kMajorDivisions, kEngine);
    instrument_block::nv_write_u8(&n->minor_divisions, kMinorDivisions, kEngine);
    // The point table in commits of a quarter each (a commit carries at most 255 bytes).
    const bei16 empty[GROUP_POINTS / 4] = {};
    // With 240 points each pass clears 60 slots, 120 bytes, starting at slots 0, 60, 120 and 180.
    for (unsigned q = 0; q < 4; ++q)
        instrument_block::nv_write(&n->point[q * std::size(empty)], empty, sizeof empty, kEngine);
    // Only the first group starts enabled; the others wait until they are configured.
    instrument_block::nv_write_u8(&n->enable, instance == 0 ? 1 : 0, kEngine);
    write_i32(&n->interval_a, kTenSeconds);
    write_i32(&n->interval_b, kTenSeconds);
    instrument_block::nv_write_u8(&n->trend_units, 0, kEngine);
    instrument_block::nv_write_u8(&n->alarm_messages, 0, kEngine);
    as_ram(ram)->note[0] = 0;
    // The notes lie end to end in one array, 101 characters apart: "Note 1" starts at 0 and "Note
    // 10" at 909.
    for (unsigned k = 0; k < kNotes; ++k) {
        std::snprintf(text, sizeof text, "Note %u", k + 1);
        write_text(&n->note[k * kNoteChars], kNoteChars, text);
    }
}

u8 qv_group_AvailAlt(u16 rule, u8*, u8* nv, u8 source, u8 connection) {
    if (!base_answer(rule, as_nv(nv), source)) return 0;
    if (rule == kNoteAlter) return 1;  // any user may write a note
    // Acknowledging alarms has a permission of its own; the remaining rules that get this far need
    // full configuration.
    const u8 permission = rule == kAcknowledgeAlter ? kPermAlarmAcknowledge : PERMISSION_FULL_CONFIGURATION;
    return connection_write_permitted(connection, permission) ? 1 : 0;
}

u8 qv_group_Effects(u16 rule, u8* ram, u8* nv, u8 source, u8 connection) {
    qv_group_nv_t* n = as_nv(nv);
    if (rule >= kFirstPointRule && rule <= kLastPointRule) {
        // The slot's value reaches the durable store as its writer asked.
        bei16* slot = &n->point[rule - kFirstPointRule];
        // The slot already holds the new value; the local copy gives the commit source bytes that
        // do not overlap its destination.
        const bei16 value = *slot;
        instrument_block::nv_write(slot, &value, sizeof value, source);
    } else if (rule == kIntervalAlter) {
        // The limit follows the interval's code, not its duration: the cold-start code 6 gives 15.
        group::set_zoom_limit_hi(static_cast<u8>(static_cast<i32>(n->interval_a) + kZoomOffset));
    } else if (rule == kNoteAlter) {
        send_note(ram, connection);
    }
    return 0;
}

void groupConfigCycleReset(u8 mode, u8* ram, const u8* nv) {
    qv_group_ram_t* r = as_ram(ram);
    groupUpdateFlashFigures(ram, nv);
    // Alarm history and display selections are dropped only on the start cycle; the lines after
    // this block run on every configuration cycle.
    if ((mode & FBLOCK_MODE_START) != 0) {
        for (auto& s : r->previous_alarm_status) s = 0;
        for (auto& p : r->pending) p = 0;
        r->trend_select_interval_b = 0;
        r->select_interval_b = 0;
        r->select_colour_b = 0;
        r->select_span_zone_b = 0;
    }
    r->active = 0;
    r->acknowledge = static_cast<u8>(r->acknowledge & ~kAcknowledgeRequest);
}

void qv_group_execute(u8 mode, u8* ram, u8* nv, u8*, u8 instance) {
    qv_group_ram_t* r = as_ram(ram);
    // This must come before the acknowledge test: it clears the request bit, so a request made
    // during configuration is discarded instead of acted on.
    if ((mode & FBLOCK_MODE_CONFIG) != 0) groupConfigCycleReset(mode, ram, nv);
    if ((r->acknowledge & kAcknowledgeRequest) != 0) {
        // The bit is cleared before the call, so one request leads to one acknowledge pass.
        r->acknowledge = static_cast<u8>(r->acknowledge & ~kAcknowledgeRequest);
        ackGroupAlarms(nv);
    }
    r->active = groupCollectAlarmTransitions(ram, nv);
    if (as_nv(nv)->alarm_messages != 0) {
        for (const AlarmKind& k : kMessageOrder) {
            // Repeats while the answer is 0, so a kind is finished for the whole group before the
            // next one starts. The sender has to answer non-zero at some point for the cycle to
            // continue.
            while (groupSendAlarmMessage(nv, k.kind, instance, r->pending, k.mask) == 0) {
            }
        }
    }
    if (velk_ui_access_level() >= kSupervisorLevel || inInstModeConfig()) groupUpdateFlashFigures(ram, nv);
    r->status = group::recording_status(instance);
}
