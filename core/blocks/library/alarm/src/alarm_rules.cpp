// Availability, alterability and write effects of the alarm parameters (subclasses Alarm1 and
// Alarm2). Alarm 2's rules are alarm 1's plus one, except the subclass rule 88 both share.
#include <iterator>

#include "access/rights.h"
#include "alarm_internal.h"

namespace alarm_engine {

namespace {

constexpr u8 kPermissionChangeSetpoints = 3;
constexpr u8 kPermissionAlarmAcknowledge = 4;
constexpr u8 kPermissionFullConfiguration = 8;
// Rule 88 lies between the pairs 86/87 and 89/90, so find does not match it; alarm_AvailAlt has to
// answer it before the search.
constexpr u16 kRuleSubclass = 88;

enum class Answer : u8 { InUse, InUseOn, Acknowledge, AcknowledgeAlter, Block, Hysteresis, Threshold, Deviation, Rate };
enum class Right : u8 { Full, Acknowledge, Setpoint };

struct Rule {
    u16 first;  // alarm 1's number
    Answer answer;
    Right right;
};

// Each entry claims its number and the next one, so the pairs must not overlap: 84 already takes
// 85, and an entry starting at 85 would be reached for 86 only.
constexpr Rule kRules[] = {
    {64, Answer::InUse, Right::Full},
    {86, Answer::InUse, Right::Full},
    {66, Answer::InUseOn, Right::Full},
    {72, Answer::Acknowledge, Right::Acknowledge},
    {80, Answer::AcknowledgeAlter, Right::Acknowledge},
    {68, Answer::Block, Right::Full},
    {89, Answer::Block, Right::Full},
    {70, Answer::Hysteresis, Right::Full},
    {74, Answer::Threshold, Right::Setpoint},
    {91, Answer::Threshold, Right::Setpoint},
    {76, Answer::Deviation, Right::Full},
    {84, Answer::Deviation, Right::Full},
    {93, Answer::Deviation, Right::Full},
    {78, Answer::Rate, Right::Full},
};

// The entry of the rule and the alarm it names, or null.
const Rule* find(u16 rule, u8* index) {
    for (const Rule& r : kRules) {
        // Rule 75 stops at the entry 74 with index 1, which is alarm 2's threshold; a number such
        // as 82 falls through to null.
        if (rule == r.first || rule == r.first + 1) {
            *index = static_cast<u8>(rule - r.first);
            return &r;
        }
    }
    return nullptr;
}

// There are two Off types, and both have to count as off wherever a parameter needs a working
// alarm.
bool type_on(u8 type) { return type != ALM_TYPE_OFF && type != ALM_TYPE_DIGITAL_OFF; }

bool answer(Answer a, const ALM_NV_DATA_T& nv, u16 channelId) {
    const u8 t = nv.type;
    switch (a) {
        case Answer::InUse: return alarm_channel_in_use(channelId);
        case Answer::InUseOn:
        case Answer::AcknowledgeAlter: return alarm_channel_in_use(channelId) && type_on(t);
        // A Trigger alarm is raised without the unacknowledged status, so it has nothing to
        // acknowledge.
        case Answer::Acknowledge: return alarm_channel_in_use(channelId) && type_on(t) && nv.latch != ALM_LATCH_TRIGGER;
        // The range tests rely on the numeric order of the type constants: a type inserted between
        // the two ends gains this parameter with no change here. Block and Hysteresis depend on
        // the type alone, not on the channel being in use.
        case Answer::Block: return t >= ALM_TYPE_ABS_HIGH && t <= ALM_TYPE_FALL_ROC;
        case Answer::Hysteresis: return t >= ALM_TYPE_ABS_HIGH && t <= ALM_TYPE_DEV_BAND;
        case Answer::Threshold:
            return alarm_channel_in_use(channelId) && (t == ALM_TYPE_ABS_HIGH || t == ALM_TYPE_ABS_LOW);
        case Answer::Deviation:
            return alarm_channel_in_use(channelId) && t >= ALM_TYPE_DEV_HIGH && t <= ALM_TYPE_DEV_BAND;
        case Answer::Rate: return alarm_channel_in_use(channelId) && (t == ALM_TYPE_RISE_ROC || t == ALM_TYPE_FALL_ROC);
    }
    return false;
}

bool permitted(Right right, u8 connection) {
    switch (right) {
        case Right::Acknowledge: return connection_write_permitted(connection, kPermissionAlarmAcknowledge);
        case Right::Setpoint:
            // Either permission is enough for a setpoint, so a connection with full configuration
            // does not need the setpoint permission as well.
            return connection_write_permitted(connection, kPermissionChangeSetpoints) ||
                   connection_write_permitted(connection, kPermissionFullConfiguration);
        case Right::Full: break;
    }
    // Full leaves the switch and ends here, so the strictest permission is also the fallback.
    return connection_write_permitted(connection, kPermissionFullConfiguration);
}

}  // namespace

}  // namespace alarm_engine

u8 alarm_AvailAlt(u16 rule, u8*, u8* nvAlarms, u8, u16 channelId, u8 connection) {
    // Answered without a record or a permission check: the subclass depends on the channel alone.
    if (rule == alarm_engine::kRuleSubclass) return alarm_channel_in_use(channelId) ? 1 : 0;
    u8 index = 0;
    const alarm_engine::Rule* r = alarm_engine::find(rule, &index);
    if (r == nullptr || nvAlarms == nullptr) return 0;
    // The pointer names alarm 1's record and alarm 2's follows directly: rule 92 gives index 1 and
    // so the record ALM_RECORD_BYTES further on.
    const ALM_NV_DATA_T& nv = alarm_engine::nv_record(nvAlarms + index * ALM_RECORD_BYTES);
    if (!alarm_engine::answer(r->answer, nv, channelId)) return 0;
    return alarm_engine::permitted(r->right, connection) ? 1 : 0;
}

u8 alarm_Effects(u16 rule, u8* ramAlarms, u8* nvAlarms, u8 writeFlag, u16) {
    if (ramAlarms == nullptr || nvAlarms == nullptr) return 1;
    u8 index = 0;
    const alarm_engine::Rule* r = alarm_engine::find(rule, &index);
    if (r == nullptr) return 1;
    ALM_NV_DATA_T& nv = alarm_engine::nv_record(nvAlarms + index * ALM_RECORD_BYTES);
    ALM_RAM_DATA_T& ram = alarm_engine::ram_record(ramAlarms + index * ALM_RECORD_BYTES);
    // Switching on the entry's first number lets one case serve both alarms; index has already
    // picked the records.
    switch (r->first) {
        case 80:
            // The write becomes a request that the transitions consume later. Bit 0 of the
            // parameter is cleared at once, the other bits stay.
            ram.ack_request = 1;
            ram.acknowledge = static_cast<u8>(ram.acknowledge & ~1u);
            break;
        case 86:
            // A new type starts from scratch, as state gathered under the old one says nothing
            // about it; the rate calculation is restarted just for the two rate types.
            if (nv.type == ALM_TYPE_RISE_ROC || nv.type == ALM_TYPE_FALL_ROC)
                ram.rate_phase = alarm_engine::kRatePhaseRestart;
            alarm_engine::write_status(nv, ALM_STATUS_OFF, writeFlag);
            ram.active = 0;
            ram.inactive = 1;
            ram.ack_request = 0;
            ram.dwell_elapsed = 0;
            // With Block On the alarm starts blocked, so a condition already present under the new
            // type is held back.
            ram.blocked = nv.block;
            ram.suspended = 0;
            break;
        // After a changed block setting, threshold or deviation parameter, an alarm with Block On
        // is cleared and blocked again; with Block Off this call changes nothing.
        case 89:
        case 91:
        case 93: alarm_engine::alm_restore_condition(nv, ram, true); break;
        default: break;
    }
    return 1;
}
