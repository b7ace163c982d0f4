// What the I/O module blocks offer other subsystems, and the adjust commands with their audit texts.
#include <array>
#include <cstdio>
#include <string>

#include "access/connection.h"
#include "audit/audit_trail.h"
#include "blockgen/velk_strings.h"
#include "format/dictionary.h"
#include "instrument/instrument.h"
#include "instrument/io_fitting.h"
#include "io_blocks/io_module.h"
#include "io_module_internal.h"
#include "strings/unicode.h"
#include "usertable/user_table.h"
#include "wiring/wire_table.h"

namespace {

constexpr u8 kInputPv = 7;
constexpr u8 kMainSubclass = 1;
constexpr CISP kUnwired = 0xFFFFFFFFu;
constexpr u8 kKindAo2 = 4;

constexpr i16 TXT_ADJUSTING = velk_strings_text::adjusting;
constexpr i16 TXT_COMPLETE = velk_strings_text::adjust_complete;
constexpr i16 TXT_REMOVING = velk_strings_text::adjust_removing;
constexpr i16 TXT_ABORT = velk_strings_text::adjust_abort;
constexpr i16 TXT_POINT = velk_strings_text::adjust_point;

// Mode numbers are not shared with the output table: 4 completes an input adjustment but removes
// an output one. A mode without a row leaves no audit entry.
constexpr IoAuditStep kInputSteps[] = {
    {1, TXT_ADJUSTING, true}, {4, TXT_COMPLETE, true}, {5, TXT_ABORT, false}, {6, TXT_REMOVING, true}};
constexpr IoAuditStep kOutputSteps[] = {
    {1, TXT_ADJUSTING, true}, {3, TXT_COMPLETE, true}, {4, TXT_REMOVING, true}, {5, TXT_ABORT, false}};

// N comes from the table itself, so the row count always matches. The user name is looked up from
// the connection that gave the command.
template <std::size_t N>
void auditAdjust(const IoAuditStep (&steps)[N], u8 m, u8 p, u8 mode, u8 connection) {
    std::array<char16be, kIoAuditTextCapacity> text{};
    const std::string user = getUserName(connectionGetLoggedInUser(connection, 0));
    if (ioAdjustAuditText(steps, N, user.c_str(), m, p, mode, text.data())) sendIOAdjustAuditTrailMessage(text.data());
}

// The point's records when it is a point of an analogue input kind / of an AO2, else null.
IoRam* inputPoint(u8 m, u8 p) {
    IoRam* ram = ioPointRam(m, p);
    const IoNv* nv = ioPointNv(m, p);
    // The null test must come first: both lookups return null for the same slots, so it also
    // guards nv. The lookups do not check p, so callers must keep it below 16 even though it is
    // compared with the last point here.
    return ram != nullptr && ioKindInfo(nv->module_expected).analogueInput && p <= ram->last_point ? ram : nullptr;
}

IoRam* outputPoint(u8 m, u8 p) {
    IoRam* ram = ioPointRam(m, p);
    const IoNv* nv = ioPointNv(m, p);
    // The last point comes from the kind table, since the kind is already known to be the AO2 by
    // then.
    return ram != nullptr && nv->module_expected == kKindAo2 && p <= ioKindInfo(kKindAo2).lastPoint ? ram : nullptr;
}

}  // namespace

// Builds the text in place from the first row matching the mode. When no row matches, it returns
// false and leaves text untouched, so the caller must not send it.
bool ioAdjustAuditText(const IoAuditStep* steps, std::size_t count, const char* user, u8 m, u8 p, u8 mode,
                       char16be* text) {
    for (std::size_t k = 0; k < count; ++k) {
        const IoAuditStep& step = steps[k];
        if (step.mode != mode) continue;
        unicode_fromAscii(text, user);
        unicode_concatFromAscii(text, kIoAuditTextCapacity, ",", 0);
        unicode_concatFromUnicode(text, kIoAuditTextCapacity, PA_Get_Dictionary_String(step.text), 1);
        if (step.namesPoint) {
            unicode_concatFromUnicode(text, kIoAuditTextCapacity, PA_Get_Dictionary_String(TXT_POINT), 1);
            char where[16];
            // Slots and points count from 0 inside but from 1 in the text, so m 0 and p 2 give
            // 1_3. The longest result, 256_256, fits the buffer with its terminator.
            std::snprintf(where, sizeof where, "%d_%d", m + 1, p + 1);
            unicode_concatFromAscii(text, kIoAuditTextCapacity, where, 0);
        }
        return true;
    }
    return false;
}

const IoAuditStep* ioInputAdjustSteps() { return kInputSteps; }
const IoAuditStep* ioOutputAdjustSteps() { return kOutputSteps; }

bool ioInputWired(const IoRam* ram) {
    // The parameter address packs class, point, subclass and parameter, one byte each from the
    // top. Module 2, point 3 gives 0x90030107.
    const CISP input = (static_cast<CISP>(IO_MODULE_CLASS_FIRST + ram->module) << 24) |
                       (static_cast<CISP>(ram->point) << 16) | (kMainSubclass << 8) | kInputPv;
    return exe_get_source(input) != kUnwired;
}

// Class ids map to slots by subtracting the first one, so 0x90 is slot 2. Ids outside the sixteen
// module classes have no instances, and the test keeps the subtraction from wrapping.
u8 io_module_get_number_of_instances(u8 classId) {
    if (classId < IO_MODULE_CLASS_FIRST || classId >= IO_MODULE_CLASS_FIRST + IO_MODULE_SLOTS) return 0;
    return ioKindInfo(instrument_QV_get_expected_io_module(static_cast<u8>(classId - IO_MODULE_CLASS_FIRST))).instances;
}

// Point 0's mismatch flag answers for the whole module; a slot above 15 reports 0.
u8 io_module_missing_or_faulty(u8 m) {
    const IoRam* ram = ioPointRam(m, 0);
    return ram != nullptr ? ram->mismatch : 0;
}

u8 io_module_analogue_ip_chan_fail(u8 m) {
    const IoNv* first = ioPointNv(m, 0);
    if (first == nullptr) return 0;
    // The expected kind is read from point 0's record and stands for the whole module.
    const IoKindInfo& kind = ioKindInfo(first->module_expected);
    if (!kind.analogueInput) return 0;
    for (u8 p = 0; p < kind.instances; ++p) {
        // Needs no null test, as the slot number was already proved valid by the lookup of point
        // 0.
        if (ioPointRam(m, p)->hw_error != 0) return 1;
    }
    return 0;
}

void io_module_ai_get_pv(u8 m, u8 p, f32* value, u8* status) {
    const IoRam* ram = ioPointRam(m, p);
    *value = ram != nullptr ? static_cast<f32>(ram->pv) : 0.0f;
    *status = ram != nullptr ? ram->pv_status : IO_PV_NO_DATA;
}

void io_module_ai_set_input_adjust_mode(u8 m, u8 p, u8 mode, u8 connection) {
    IoRam* ram = inputPoint(m, p);
    if (ram == nullptr) return;
    // The command is stored before the audit decision, so a start that goes unrecorded still
    // reaches the point.
    ram->adjust_command = mode;
    // A start is recorded only when the instrument applies input adjustment.
    if (mode == 1 && instrument_QV_get_input_adjust_application() == 0) return;
    auditAdjust(kInputSteps, m, p, mode, connection);
}

// The target goes into the first adjust value, the same element an output point uses for its
// measured value. Points that are not analogue inputs are ignored silently.
void io_module_ai_set_input_adjust_target_value(u8 m, u8 p, f32 value) {
    if (IoRam* ram = inputPoint(m, p)) ram->adjust[0] = value;
}

// Reads the stored state without checking the module kind; only an invalid slot is turned into 0.
u8 io_module_ai_get_input_is_adjusted(u8 m, u8 p) {
    const IoNv* nv = ioPointNv(m, p);
    return nv != nullptr ? nv->ip_adjust_state : 0;
}

// Output type 0 means volts, and an invalid slot also answers 1.
u8 io_module_point_is_output_Volts(u8 m, u8 p) {
    const IoNv* nv = ioPointNv(m, p);
    return nv == nullptr || nv->type_out == 0 ? 1 : 0;
}

void io_module_ao_set_output_adjust_measured_value(u8 m, u8 p, f32 value) {
    if (IoRam* ram = outputPoint(m, p)) ram->adjust[0] = value;
}

u8 io_module_ao_get_output_is_adjusted(u8 m, u8 p) {
    const IoNv* nv = ioPointNv(m, p);
    return nv != nullptr ? nv->op_adjust_state : 0;
}

// Every accepted command goes to the audit step, with no application setting consulted as there is
// for an input start.
void io_module_ao_set_output_adjust_mode(u8 m, u8 p, u8 mode, u8 connection) {
    IoRam* ram = outputPoint(m, p);
    if (ram == nullptr) return;
    ram->adjust_command = mode;
    auditAdjust(kOutputSteps, m, p, mode, connection);
}
