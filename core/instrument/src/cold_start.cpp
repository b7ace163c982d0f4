// Cold start of the instrument block: the factory values of its non-volatile record.
#include <iterator>
#include <span>

#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/instrument_records.h"
#include "instrument/io_fitting.h"
#include "scrambler/scrambler.h"
#include "strings/unicode.h"

namespace {

constexpr u8 kEngine = 0;  // every cold-start write is the engine's own, made durable

constexpr u8 kEnglish = 0;
constexpr u8 kDayMonthYear = 0;
constexpr u8 kZoneGmt = 13;
constexpr i32 kDstStartMs = 3600000;  // 01:00
constexpr i32 kDstEndMs = 7200000;    // 02:00
constexpr u8 kLast = 4;
constexpr u8 kSunday = 0;
// Months count from zero, so March is 2 and October is 9.
constexpr u8 kMarch = 2;
constexpr u8 kOctober = 9;

// The scrambled form of the empty text (a fresh random salt each call).
void scramble_empty(char16be (&out)[49]) {
    const char16be empty[1] = {0};
    // The array reference in the signature keeps the length of 49, so the output span covers the
    // whole buffer; a plain pointer would lose that size.
    SimpleEncryptionEncrypt(std::span<const char16be>(empty), std::span<char16be>(out));
}

}  // namespace

// Writes the factory values field by field through the nv_write helpers instead of assigning to
// the record, so each one is stored durably. The ram pointer is used only at the module step,
// which refreshes the fitted codes there.
void qv_instrument_cold_start(u8 /*zero*/, u8* ram, u8* nv, u8 /*instance*/) {
    auto* n = reinterpret_cast<qv_instrument_nv_t*>(nv);

    char16be name[21];
    unicode_fromAscii(name, "fenlodax");
    instrument_block::nv_write_text(n->name, std::size(n->name), name, kEngine);

    instrument_block::nv_write_u8(&n->language, kEnglish, kEngine);
    instrument_block::nv_write_u8(&n->date_format, kDayMonthYear, kEngine);
    instrument_block::nv_write_u8(&n->time_zone, kZoneGmt, kEngine);
    // Summer time starts switched off. The changeover dates below are still filled in, so enabling
    // it later finds a complete rule.
    instrument_block::nv_write_u8(&n->dst_enable, 0, kEngine);

    // Last Sunday of March 01:00 to last Sunday of October 02:00.
    instrument_block::nv_write_i32(&n->start_time, kDstStartMs, kEngine);
    instrument_block::nv_write_u8(&n->start_on, kLast, kEngine);
    instrument_block::nv_write_u8(&n->start_day, kSunday, kEngine);
    instrument_block::nv_write_u8(&n->start_month, kMarch, kEngine);
    instrument_block::nv_write_i32(&n->end_time, kDstEndMs, kEngine);
    instrument_block::nv_write_u8(&n->end_on, kLast, kEngine);
    instrument_block::nv_write_u8(&n->end_day, kSunday, kEngine);
    instrument_block::nv_write_u8(&n->end_month, kOctober, kEngine);

    // Empty passwords: one scrambled form for the Engineer, another for Supervisor and Operator.
    char16be scrambled[49]{};
    scramble_empty(scrambled);
    instrument_block::nv_write_text(n->engineer_pass, std::size(n->engineer_pass), scrambled, kEngine);
    scramble_empty(scrambled);
    instrument_block::nv_write_text(n->supervisor_pass, std::size(n->supervisor_pass), scrambled, kEngine);
    instrument_block::nv_write_text(n->operator_pass, std::size(n->operator_pass), scrambled, kEngine);

    instrument_block::nv_write_u8(&n->security_byte, 0, kEngine);

    // The nonce is advanced from its present value, not set back to a fixed one, so a cold start
    // does not return to a nonce used before until the 32-bit count has gone all the way round.
    instrument_increment_encryption_nonce();
    instrument_block::nv_write_i32(&n->encryption_nonce, n->encryption_nonce, kEngine);

    const InstrumentHooks& hooks = instrument_hooks();
    // A missing adjusting_database hook counts as not adjusting, so the wiring is then erased. It
    // is kept only when the hook exists and reports an adjustment in progress.
    const bool adjusting = hooks.adjusting_database != nullptr && hooks.adjusting_database();
    if (!adjusting && hooks.erase_graphical_wiring != nullptr) hooks.erase_graphical_wiring();

    // Slots whose expected code is still "not fitted" take on the module found in them; slots that
    // already expect something keep it.
    instrument_QV_IO_Module_Initialise(ram, nv);

    instrument_block::nv_write_u8(&n->batch_scope, 0, kEngine);
    instrument_block::nv_write_u8(&n->enable_steriliser, 0, kEngine);
}

void instrument_increment_encryption_nonce() {
    qv_instrument_nv_t* n = instrument_nv();
    // The sum is done unsigned because signed overflow is undefined. After 2147483647 the nonce
    // goes on to -2147483648 instead.
    instrument_block::nv_write_i32(&n->encryption_nonce, static_cast<i32>(static_cast<u32>(n->encryption_nonce) + 1u),
                                   kEngine);
}
