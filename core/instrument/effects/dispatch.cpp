// The instrument's Effects entry: the alterability rule of the written parameter chooses the
// effect; most rules have none and the write only stores its value.
#include <array>

#include "effects.h"
#include "instrument/instrument_records.h"

namespace {

using namespace instrument_effects;

// Rule numbers index the table directly, so this is one more than the highest rule, 620. The table
// is evaluated at compile time, where an entry written past this bound stops the build, and the
// dispatcher turns away larger rule numbers before looking anything up.
constexpr u16 kRuleCount = 621;

// None must stay first with the value zero: the table starts value-initialised, so each rule that
// is given no entry falls into this family.
enum class Family : u8 {
    None,
    Clock,
    Mode,
    Restart,
    Wiring,
    ExpectedModule,
    BatchScope,
    EnableSteriliser,
    UserId,
    Password,
    EncryptedPassword,
    SigningNote,
    ApplySecurity,
    ApplyPassword,
    InputAdjust,
    OutputAdjust,
    Calibration,
    ProcessWord,
};

struct Entry {
    Family family;
    // Families with only one target leave it 0. Restart does too, because its effect tells the
    // commands apart by the rule number itself.
    u8 index;        // kind, slot, point or view, by family
    // The raw value of an InputCommand or an OutputCommand; only the family tells which. The
    // values overlap, for instance 0 is Select for an input and Apply for an output.
    u8 command = 0;  // the adjust command
};

constexpr Entry input(InputCommand c, u8 point_or_view) {
    return {Family::InputAdjust, point_or_view, static_cast<u8>(c)};
}
constexpr Entry output(OutputCommand c) { return {Family::OutputAdjust, 0, static_cast<u8>(c)}; }

constexpr std::array<Entry, kRuleCount> make_table() {
    std::array<Entry, kRuleCount> t{};
    t[0] = {Family::Clock, 0};
    t[2] = {Family::Mode, 0};
    for (u8 r = 5; r <= 8; ++r) t[r] = {Family::Restart, 0};
    t[30] = {Family::Wiring, 0};
    // The offset from 572 is the slot, 0 to 15, so rule 580 checks slot 8.
    for (u16 r = 572; r <= 587; ++r) t[r] = {Family::ExpectedModule, static_cast<u8>(r - 572)};
    // Each group of three runs in the order login, signing, authorising: rule 595 is 594 + 1, the
    // encrypted password for signing.
    for (u8 kind = 0; kind < 3; ++kind) {
        t[588 + kind] = {Family::UserId, kind};
        t[591 + kind] = {Family::Password, kind};
        t[594 + kind] = {Family::EncryptedPassword, kind};
    }
    t[597] = {Family::SigningNote, 0};
    t[598] = {Family::ApplySecurity, 0};
    t[599] = {Family::ApplyPassword, 0};
    t[600] = {Family::BatchScope, 0};
    t[601] = {Family::EnableSteriliser, 0};
    // The counter has to be u16, since a u8 could not reach 291 and the loop would never end. The
    // offset is the point number: rule 181 gives point 17, which is module 2, channel 1, both
    // counted from 0.
    for (u16 r = 164; r <= 291; ++r) t[r] = input(InputCommand::Select, static_cast<u8>(r - 164));
    t[292] = input(InputCommand::Apply, 0);
    t[293] = input(InputCommand::Remove, 0);
    // Each command takes three consecutive rules, one for each view, so rule 435 is ConfirmLow for
    // view 1.
    for (u8 view = 0; view < 3; ++view) {
        t[294 + view] = input(InputCommand::Start, view);
        t[297 + view] = input(InputCommand::RemoveAdjustment, view);
        t[300 + view] = input(InputCommand::LowTarget, view);
        t[303 + view] = input(InputCommand::HighTarget, view);
        t[434 + view] = input(InputCommand::ConfirmLow, view);
        t[437 + view] = input(InputCommand::ConfirmHigh, view);
        t[440 + view] = input(InputCommand::Abort, view);
    }
    t[489] = output(OutputCommand::Apply);
    t[490] = output(OutputCommand::Remove);
    t[555] = output(OutputCommand::Start);
    t[558] = output(OutputCommand::ConfirmLow);
    t[559] = output(OutputCommand::ConfirmHigh);
    t[560] = output(OutputCommand::RemoveAdjustment);
    t[561] = output(OutputCommand::Abort);
    t[615] = {Family::Calibration, 0};
    for (u8 slot = 0; slot < 4; ++slot) t[617 + slot] = {Family::ProcessWord, slot};
    return t;
}

constexpr std::array<Entry, kRuleCount> kTable = make_table();

}  // namespace

// The parameter's new value is already in the RAM or non-volatile record when this runs; the
// effects read it there and may put it back. An unknown rule or an absent record is answered as
// done, without any effect.
u8 qv_instrument_Effects(u16 rule, u8* ram_bytes, u8* nv_bytes, u8 /*source*/, u8 connection) {
    if (rule >= kRuleCount || ram_bytes == nullptr || nv_bytes == nullptr) return kDone;
    auto& ram = *reinterpret_cast<qv_instrument_ram_t*>(ram_bytes);
    auto& nv = *reinterpret_cast<qv_instrument_nv_t*>(nv_bytes);
    const Entry e = kTable[rule];
    switch (e.family) {
        case Family::Clock: return set_clock(ram, nv);
        case Family::Mode: return change_mode(ram, connection);
        case Family::Restart: return restart_command(rule, ram, nv);
        case Family::Wiring: return wiring_action(ram, nv);
        case Family::ExpectedModule: return check_expected_module(e.index, nv);
        case Family::BatchScope: return change_batch_scope(nv, connection);
        case Family::EnableSteriliser: return enable_steriliser(nv);
        case Family::UserId: return set_connection_user(e.index, ram, connection);
        case Family::Password: return start_password_check(e.index, false, ram, connection);
        case Family::EncryptedPassword: return start_password_check(e.index, true, ram, connection);
        case Family::SigningNote: return record_signature(ram, connection);
        case Family::ApplySecurity: return apply_security(ram);
        case Family::ApplyPassword: return apply_password(ram, connection);
        case Family::InputAdjust:
            // The cast back is valid because input() is what fills the command of this family.
            return input_adjust_command(static_cast<InputCommand>(e.command), e.index, ram, connection);
        case Family::OutputAdjust: return output_adjust_command(static_cast<OutputCommand>(e.command), ram, connection);
        case Family::Calibration: return calibration_command(ram);
        case Family::ProcessWord: return write_process_word(e.index, ram);
        case Family::None: break;
    }
    return kDone;
}
