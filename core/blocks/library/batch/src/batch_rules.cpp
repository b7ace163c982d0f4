// The batch block's availability and alterability rules with the rights they ask of a writing
// connection, and the effects of writing Start, Stop and Mode.
#include <string>
#include <vector>

#include "access/connection.h"
#include "access/security_services.h"
#include "batch/batch.h"
#include "batch_internal.h"
#include "instrument/instrument.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "usertable/user_table.h"

namespace batch_block {
namespace {

// Decides which of the block's numbered rules are open, and carries out what follows a write to
// Start, Stop or Mode. batch_AvailAlt asks own_answer about the state of the block and the
// instrument, then applies the scope, and turns to permitted only for a connection that is
// writing. batch_Effects acts on the other side of the write. In instrument scope instance 0
// stands for the whole block: the other instances answer 0, and requests and forced stops are
// copied to them. Fields, data and settings are tested as ranges of rule numbers, so their numbers
// must stay consecutive.
enum : u16 {
    kRuleLastField = 9,
    kRuleStart = 10,
    kRuleStop = 11,
    kRuleActive = 12,
    kRuleFields = 13,
    kRuleLastSetting = 18,
    kRuleFirstData = 19,
    kRuleLastData = 28,
    kRuleWriteStart = 29,
    kRuleWriteStop = 30,
    kRuleWriteMode = 31,
    kRulePvStart = 34,
    kRuleOpen35 = 35,
    kRuleOpen38 = 38,
    kRuleWriteData = 36,
    kRuleWritePvStart = 37,
    kRuleWriteNew = 39,
};

constexpr u8 kBatchControl = 10;
constexpr u8 kEnterBatchData = 15;
constexpr u8 kFullConfiguration = 8;

u8 own_answer(u16 rule, const batch_ram_t& r, const batch_nv_t& n) {
    const u8 mode = n.mode;
    // Steriliser mode locks fields and data at all times, start/stop mode only while a batch is
    // active, and continuous mode not at all.
    const bool locked = mode == kModeSteriliser || (mode == kModeStartStop && r.active != 0);
    // With fields at 3, rules 0 to 2 can answer 1 and rules 3 to 9 answer 0. The data rules work
    // alike from 19, so 19 to 21 stay open.
    if (rule <= kRuleLastField) return n.fields <= rule || locked ? 0 : 1;
    if (rule >= kRuleFirstData && rule <= kRuleLastData) return n.fields <= rule - kRuleFirstData || locked ? 0 : 1;
    if (rule >= kRuleFields && rule <= kRuleLastSetting) return mode == kModeSteriliser ? 0 : 1;
    switch (rule) {
        // Start closes when the batch is started by PV, the same setting that opens kRulePvStart.
        case kRuleStart: return mode == kModeSteriliser || n.batch_field1 == kUsePvStart ? 0 : 1;
        case kRuleStop: return mode == kModeSteriliser || mode == kModeContinuous ? 0 : 1;
        case kRuleWriteStart:
        case kRuleWriteData:
        case kRuleWritePvStart:
        case kRuleWriteNew: return inConfigMode() ? 0 : 1;
        // Closed for instances 0 and 1 while the steriliser is enabled, the ones initialise puts
        // in steriliser mode.
        case kRuleWriteMode: return instrument_sterilizer_enabled() != 0 && r.instance < kSteriliserInstances ? 0 : 1;
        case kRulePvStart: return n.batch_field1 == kUsePvStart ? 1 : 0;
        // kRuleWriteStop ends up here, so a batch can be stopped in configuration mode although it
        // can't be started.
        default: return 1;
    }
}

// The writing user's name as the batch's initiator (every instance's in instrument scope).
void take_initiator(u16 user, u8 instance) {
    const std::string name = getUserName(user);
    std::vector<char16be> wide(name.size() + 1);
    // The cast to u8 keeps bytes above 127 from being sign-extended. The vector's one extra unit
    // is the terminator.
    for (std::size_t i = 0; i < name.size(); ++i) wide[i] = static_cast<u8>(name[i]);
    set_initiator(*ram(instance), wide.data());
    if (!batch_scope_is_instrument()) return;
    // Starts at 1 because only instance 0 gets this far in instrument scope, and it was set above.
    for (u8 j = 1; j < batch_MAX_INSTANCES; ++j) set_initiator(*ram(j), wide.data());
}

// More than a check: granting a Start or Stop write also records the user as initiator, the name
// log_start and log_stop put in their messages. User 0, nobody logged in, holds no permission.
bool permitted(u16 rule, u8 instance, u8 connection) {
    const u16 user = connectionGetLoggedInUser(connection, USER_SESSION);
    const auto holds = [user](u8 permission) {
        return user != 0 && security_ports::user_has_permission(user, permission);
    };
    switch (rule) {
        case kRuleStart:
        case kRuleStop:
        case kRuleOpen35:
        case kRuleOpen38: return true;
        case kRuleWriteStart:
        case kRuleWriteStop:
            if (!holds(kBatchControl)) return false;
            take_initiator(user, instance);
            return true;
        case kRuleWriteData: return holds(kBatchControl) || holds(kEnterBatchData);
        case kRuleWriteNew: return holds(kBatchControl);
        default:
            if (rule >= kRuleFirstData && rule <= kRuleLastData) return true;
            return holds(kFullConfiguration);
    }
}

// Start and stop requests of instances 1..29 follow instance 0's in instrument scope.
void fan_out(u16 rule) {
    for (u8 j = 1; j < batch_MAX_INSTANCES; ++j) {
        batch_ram_t& t = *ram(j);
        if (rule == kRuleWriteStart) {
            // Setting one request clears the opposite one, so the two are not left pending
            // together. The other bits of both bytes are kept.
            t.start_request = static_cast<u8>(t.start_request | 1u);
            t.stop_request = static_cast<u8>(t.stop_request & ~1u);
        } else {
            t.stop_request = static_cast<u8>(t.stop_request | 1u);
            t.start_request = static_cast<u8>(t.start_request & ~1u);
        }
    }
}

void force_stop(batch_ram_t& r) {
    r.active = 0;
    r.forced_stop = static_cast<u8>(r.forced_stop | 1u);
    // A start request still pending would otherwise outlive the stop.
    r.start_request = static_cast<u8>(r.start_request & ~1u);
}

}  // namespace
}  // namespace batch_block

using namespace batch_block;

u8 batch_AvailAlt(u16 rule, u8* ramData, u8* nvData, u8, u8 connection) {
    const batch_ram_t& r = *ram_of(ramData);
    u8 answer = own_answer(rule, r, *nv_of(nvData));
    if (batch_scope_is_instrument() && r.instance > 0) answer = 0;
    // permitted comes last and only for a writing connection, because it can change the initiator;
    // a plain query must leave that alone.
    if (answer != 0 && connectionGetWriting(connection) && !permitted(rule, r.instance, connection)) answer = 0;
    return answer;
}

u8 batch_Effects(u16 rule, u8* ramData, u8* nvData, u8 source, u8) {
    batch_ram_t& r = *ram_of(ramData);
    batch_nv_t& n = *nv_of(nvData);
    const bool fan = batch_scope_is_instrument() && r.instance == 0;
    switch (rule) {
        case kRuleWriteStart:
        case kRuleWriteStop:
            if (fan) fan_out(rule);
            break;
        case kRuleWriteMode:
            // Choosing steriliser mode switches file_by_name on; the other modes leave it as it
            // is.
            if (n.mode == kModeSteriliser && n.file_by_name == 0) nvol_write_uint8_m(1, &n.file_by_name, source);
            // A mode write ends the running batch whichever mode was chosen.
            force_stop(r);
            if (fan) {
                for (u8 j = 1; j < batch_MAX_INSTANCES; ++j) force_stop(*ram(j));
            }
            break;
        default: break;
    }
    return 1;
}
