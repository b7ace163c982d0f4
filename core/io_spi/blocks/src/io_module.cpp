// The I/O module block layer: execute, initialise, cold start, rules and effects of every point of
// the 16 classes io_module_1 .. io_module_16 (class 0x8E + slot), handing each point's channel work
// to the function set of its slot's module kind.
#include <array>
#include <cstdio>

#include "access/rights.h"
#include "alarm/channel_alarm.h"
#include "instrument/io_fitting.h"
#include "io_module_internal.h"
#include "io_spi/io_data.h"
#include "io_spi/io_functions.h"
#include "nvol/nvol.h"
#include "strings/unicode.h"
#include "wiring/wiring.h"

namespace {

// Runs every I/O point through one common layer and passes the channel work to a function set
// chosen by module kind. io_module_execute settles which kind the slot should hold, initialises on
// request and then calls the set. io_module_Initialise derives the point's identity, set and last
// point from module_expected, and the later calls rely on those RAM fields. Cold start and
// initialise call each other, with cold_request cleared first so that the chain ends. Alarm rules
// and write permissions are handled here for all kinds.
constexpr u8 kWiringRebuild = 6;
constexpr u8 kPermissionFullConfiguration = 8;
constexpr u8 kPermissionEditOutputDefault = 13;
constexpr u16 kRuleDivisions = 56;
constexpr u16 kFirstAlarmRule = 59;
constexpr u32 kDebounceUs = 62500;
constexpr u8 kColours = 44;
constexpr u8 kScaleLinear = 1;

// Indexed by function_set, so the order must follow the IO_SET_ numbers; the empty first entry
// marks points without a channel.
const IoFunctionSet* const kSets[] = {nullptr, &AO_FB, &DI_FB, &DO_FB, &AI_FB};

// Kinds 7, 8 and 9 and values above 13 are never produced: no set, no points.
constexpr IoKindInfo kNone{IO_SET_NONE, QIO_MODULE_NONE, 0, 0, 0, false};
// The row number is the module kind, as stored in module_expected and returned by fittedKind: AO2
// is row 4. Points count from 0, so AI8-RT with 4 points has last point 3.
constexpr std::array<IoKindInfo, IO_KIND_COUNT> kKinds{{
    {IO_SET_NONE, QIO_MODULE_NONE, 1, 0, 0, false},  // Not Fitted
    {IO_SET_AI, QIO_MODULE_AI2, 2, 1, 11, true},     // AI2
    {IO_SET_AI, QIO_MODULE_AI3, 3, 2, 1, true},      // AI3
    {IO_SET_AI, QIO_MODULE_AI4, 4, 3, 3, true},      // AI4
    {IO_SET_AO, QIO_MODULE_AO2, 2, 1, 0, false},     // AO2
    {IO_SET_DO, QIO_MODULE_RLY8, 8, 7, 0, false},    // RLY8
    {IO_SET_DI, QIO_MODULE_DI16, 16, 15, 0, false},  // DI16
    kNone,                                           // DO16
    kNone,                                           // FI2
    kNone,                                           // ZI
    {IO_SET_AI, QIO_MODULE_AI8_TC, 8, 7, 3, true},   // AI8-TC
    {IO_SET_AI, QIO_MODULE_AI8_MA, 8, 7, 1, true},   // AI8-MA
    {IO_SET_AI, QIO_MODULE_AI8_RT, 4, 3, 9, true},   // AI8-RT
    {IO_SET_AI, QIO_MODULE_AI8_FMA, 8, 7, 1, true},  // AI8-FMA
}};

// Indexed by slot from 0, so slot 0 belongs to io_module_1.
const std::array<const ClassInfo*, IO_MODULE_SLOTS> kClasses{
    &io_module_1_ClassInfo,  &io_module_2_ClassInfo,  &io_module_3_ClassInfo,  &io_module_4_ClassInfo,
    &io_module_5_ClassInfo,  &io_module_6_ClassInfo,  &io_module_7_ClassInfo,  &io_module_8_ClassInfo,
    &io_module_9_ClassInfo,  &io_module_10_ClassInfo, &io_module_11_ClassInfo, &io_module_12_ClassInfo,
    &io_module_13_ClassInfo, &io_module_14_ClassInfo, &io_module_15_ClassInfo, &io_module_16_ClassInfo};

// The module kind of the module fitted in the slot (0 beyond the backplane and for types without a
// kind).
u8 fittedKind(u8 slot) {
    switch (qioQ5100ModuleGetType(ioSystem(), slot)) {
        // These numbers are rows of kKinds; the two lists must change together.
        case QIO_MODULE_AI2: return 1;
        case QIO_MODULE_AI3: return 2;
        case QIO_MODULE_AI4: return 3;
        case QIO_MODULE_AO2: return 4;
        case QIO_MODULE_RLY8: return 5;
        case QIO_MODULE_DI16: return 6;
        case QIO_MODULE_AI8_TC: return 10;
        case QIO_MODULE_AI8_MA: return 11;
        case QIO_MODULE_AI8_RT: return 12;
        case QIO_MODULE_AI8_FMA: return 13;
        default: return 0;
    }
}

u8 moduleCount() { return qioQ5100GetMaximumNumberOfModules(ioSystem()); }

// The point's position in its class's NV area.
u8 pointOf(const IoNv* nv, u8 slot) {
    if (slot >= IO_MODULE_SLOTS) return 0;
    const ClassInfo& c = *kClasses[slot];
    // The distance from the start of the class's NV area divided by the record size: the third
    // record gives 2. The record must belong to this slot's class.
    return static_cast<u8>((reinterpret_cast<const u8*>(nv) - c.nv) / c.nv_bytes);
}

// Sets up a full restart of the point: init_request starts it, cold_request adds the defaults,
// wiring_request permits a wiring rebuild, and first_init brings a hardware push and resets the
// display selections.
void requestReinitialise(IoRam* ram) {
    ram->init_request = 1;
    ram->cold_request = 1;
    ram->wiring_request = 1;
    ram->first_init = 1;
}

}  // namespace

// A kind out of range gets the empty entry, so callers need no check of their own.
const IoKindInfo& ioKindInfo(u8 kind) { return kind < IO_KIND_COUNT ? kKinds[kind] : kNone; }

const IoFunctionSet* ioFunctionSet(const IoRam* ram) {
    return ram->function_set < std::size(kSets) ? kSets[ram->function_set] : nullptr;
}

// A class can hold more points than the module has. On an AI3 the last point is 2, so point 3 does
// not run.
bool ioPointRuns(const IoRam* ram) { return ioFunctionSet(ram) != nullptr && ram->point <= ram->last_point; }

// Only the slot is checked; the caller must keep p within the class's instances. ioPointNv has the
// same rule.
IoRam* ioPointRam(u8 m, u8 p) {
    if (m >= IO_MODULE_SLOTS) return nullptr;
    return reinterpret_cast<IoRam*>(kClasses[m]->ram + std::size_t{p} * kClasses[m]->ram_bytes);
}

IoNv* ioPointNv(u8 m, u8 p) {
    if (m >= IO_MODULE_SLOTS) return nullptr;
    return reinterpret_cast<IoNv*>(kClasses[m]->nv + std::size_t{p} * kClasses[m]->nv_bytes);
}

void ioWriteU8(u8& field, u8 value, u8 source) { nvol_write_uint8_m(value, &field, source); }
void ioWriteF32(befloat& field, f32 value, u8 source) {
    nvol_write_float32_m(reinterpret_cast<u8*>(&field), source, value);
}
void ioWriteText(char16be* field, std::size_t capacity, const char* ascii, u8 source) {
    // The conversion is given no length, so the ASCII text must fit in 32 characters with its
    // terminator.
    std::array<char16be, 32> text{};
    unicode_fromAscii(text.data(), ascii);
    nvol_write_string_m(text.data(), field, capacity, source);
}

void ioRunAlarms(IoRam* ram, IoNv* nv, f32 value, u8 status) {
    // Both alarms of the point judge the same value and status.
    const ALM_CHANNEL_VALUE_T v{value, status};
    for (std::size_t i = 0; i < 2; ++i)
        alm_execute(nv->alarm + i * ALM_RECORD_BYTES, ram->alarm + i * ALM_RECORD_BYTES, &v);
}

void io_module_execute(u8 flags, IoRam* ram, IoNv* nv, u8 slot) {
    if ((flags & IO_MODE_CONFIG_CYCLE) != 0) {
        // A configuration cycle drops a cold start still pending, so it initialises without
        // overwriting the settings.
        ram->cold_request = 0;
        if ((flags & IO_MODE_START) != 0) ram->first_init = 1;
        ram->init_request = 1;
    }
    // io_module_Initialise reads the slot from here, so it is set first.
    ram->module = slot;
    const u8 fitted = fittedKind(slot);
    if (slot < moduleCount()) {
        const u8 expected = nv->module_expected;
        // An expected kind of 0 means nothing has been chosen yet, which is no mismatch.
        ram->mismatch = expected != fitted && expected != 0 ? 1 : 0;
        // False only when nothing is expected but a module is fitted; the other branch then adopts
        // the fitted kind. Otherwise the instrument's expected kind decides. With 0 expected and
        // an AO2 fitted, 4 is stored and the point restarts further down in this same cycle.
        if (expected == fitted || expected != 0) {
            const u8 instrument = instrument_QV_get_expected_io_module(slot);
            if (expected != instrument) {
                ioWriteU8(nv->module_expected, instrument);
                requestReinitialise(ram);
            }
        } else {
            ioWriteU8(nv->module_expected, fitted);
            requestReinitialise(ram);
        }
    } else {
        // Tested first, so that NV is not written every cycle for a slot that does not exist.
        if (nv->module_expected != 0) ioWriteU8(nv->module_expected, 0);
        ram->mismatch = 0;
    }
    if (ram->init_request != 0) {
        // Cleared before the call, so a request made during initialisation is kept for the next
        // cycle.
        ram->init_request = 0;
        io_module_Initialise(ram, nv);
    }
    if (ioPointRuns(ram)) {
        ioFunctionSet(ram)->execute(flags, ram, nv);
        return;
    }
    // No channel function answers for the point: no value, never a zero marked good.
    ram->pv = 0.0f;
    ram->pv_status = IO_PV_NO_DATA;
}

void io_module_Initialise(IoRam* ram, IoNv* nv) {
    const u8 slot = ram->module;
    ram->point = pointOf(nv, slot);
    // The class goes in the high byte and the point in the low byte: slot 0, point 1 gives 0x8E01.
    // The alarms are initialised with this word, so it has to be set before them.
    ram->instance_word = static_cast<u16>((IO_MODULE_CLASS_FIRST + slot) * 256 + ram->point);
    // Each slot reserves 16 channel numbers; slot 2 starts at 32.
    ram->channel_base = static_cast<u16>(16 * slot);
    ram->hw_error = 0;
    const u8 modules = moduleCount();
    ram->beyond_backplane = modules == 0 || slot >= modules ? 1 : 0;
    // A push a change asked for and no cycle has made yet stays asked for: the configuration cycle
    // of a mode change can come first.
    if (ram->beyond_backplane == 0 && ram->first_init != 0) ram->push_request = 1;
    if (ram->first_init != 0) {
        ram->select_colour_b = 0;
        ram->select_span_zone_b = 0;
    }
    for (u8 i = 0; i < 2; ++i) {
        alm_initialise(nv->alarm + i * ALM_RECORD_BYTES, ram->alarm + i * ALM_RECORD_BYTES, ram->instance_word, i);
    }
    ram->ip_type_high = 0;
    io_module_set_ai_sensor_brk_rsp_limits(ram, nv);

    // The expected kind decides, not the fitted one, so a point keeps its set and rules while its
    // module is absent.
    const u8 kind = nv->module_expected;
    const IoKindInfo& info = ioKindInfo(kind);
    ram->function_set = info.functionSet;
    ram->last_point = info.lastPoint;
    ram->ip_type_high = info.inputTypeHigh;
    // Keeps the limit in step with the stored output type, 10 V or 20 mA.
    if (info.functionSet == IO_SET_AO) ram->op_high_limit = nv->type_out == 0 ? 10.0f : 20.0f;
    if (info.functionSet == IO_SET_DI) {
        if (ram->beyond_backplane == 0) qioQ5100DISetDebounceTimeuS(ioSystem(), slot, ram->point, kDebounceUs);
        // Starts from off, so a change latched before this point can still show once.
        ram->previous_on = 0;
    }
    // The driver is told only when the type differs, and a wiring rebuild follows only if a
    // restart asked for one.
    if (qioQ5100ModuleGetExpectedType(ioSystem(), slot) != info.expected) {
        qioQ5100ModuleSetExpectedType(ioSystem(), slot, info.expected, QIO_CYCLE_SLOW);
        if (ram->wiring_request != 0) {
            ram->wiring_request = 0;
            exe_Request_Wiring_Mode_Change(kWiringRebuild);
        }
    }
    if (ram->cold_request != 0) {
        // Must be cleared before the call: io_module_cold_start comes back into this function,
        // which would otherwise start it again without end.
        ram->cold_request = 0;
        io_module_cold_start(0, ram, nv);
    }
    // Cleared last, because the push and the selection reset above depend on it.
    ram->first_init = 0;
}

void io_module_cold_start(u8, IoRam* ram, IoNv* nv) {
    ram->cold_request = 0;  // this is the cold start the request asked for
    // Initialises first, so that the function set, last point and channel base used below fit the
    // current kind. ram->module must already hold the slot.
    io_module_Initialise(ram, nv);
    char text[24];
    // Shown counting from 1: slot 2, point 1 becomes "Point 3.2".
    std::snprintf(text, sizeof text, "Point %d.%d", ram->module + 1, ram->point + 1);
    ioWriteText(nv->descriptor, std::size(nv->descriptor), text);
    ioWriteF32(nv->zone_low_a, 0.0f);
    ioWriteF32(nv->zone_high_a, 100.0f);
    ioWriteF32(nv->zone_low_b, 0.0f);
    ioWriteF32(nv->zone_high_b, 100.0f);
    ioWriteU8(nv->scale_type, kScaleLinear);
    ioWriteU8(nv->major_div, 10);
    ioWriteU8(nv->minor_div, 1);
    ioWriteU8(nv->pv_format, 0);
    // Neighbouring channels get different colours, and the numbers wrap at 44: channel 45 gets
    // colour 1.
    const u8 colour = static_cast<u8>((ram->channel_base + ram->point) % kColours);
    ioWriteU8(nv->colour_a, colour);
    ioWriteU8(nv->colour_b, colour);
    // Runs after the common defaults, so the channel's own choices win where both write a field.
    if (ioPointRuns(ram)) ioFunctionSet(ram)->cold_start(ram, nv);
    for (std::size_t i = 0; i < 2; ++i) alm_cold_start(nv->alarm + i * ALM_RECORD_BYTES);
}

u8 io_module_AvailAlt(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection) {
    if (rule == kRuleDivisions) return nv->scale_type == kScaleLinear ? 1 : 0;
    if (rule >= kFirstAlarmRule)
        return alarm_AvailAlt(rule, ram->alarm, nv->alarm, source, ram->instance_word, connection);
    const IoFunctionSet* set = ioFunctionSet(ram);
    // A point without a function set has no rule available.
    const u8 answer = set != nullptr ? set->avail_alt(rule, ram, nv, source, connection) : 0;
    // The wired inputs take writes from any connection, as live inputs do.
    if (answer == 0 || rule == 3 || rule == 4 || rule == 25) return answer;
    // Rules 44 and 45 need only the output default permission; the rest need full configuration. A
    // connection without the right gets 0 even where the set allows the rule.
    const u8 right = rule == 44 || rule == 45 ? kPermissionEditOutputDefault : kPermissionFullConfiguration;
    return connection_write_permitted(connection, right) ? answer : 0;
}

u8 io_module_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source) {
    // Rule 0 rebuilds the point and loads the channel defaults of its kind, then gives the set its
    // own rule 0. The common defaults, such as descriptor and colours, are left alone.
    if (rule == 0) {
        io_module_Initialise(ram, nv);
        if (ioPointRuns(ram)) {
            ioFunctionSet(ram)->cold_start(ram, nv);
            ioFunctionSet(ram)->effects(0, ram, nv, source);
        }
        return 1;
    }
    // Rule 56 goes to the alarm code here, although its availability is answered in this layer.
    if (rule == kRuleDivisions || rule >= kFirstAlarmRule) {
        return alarm_Effects(rule, ram->alarm, nv->alarm, source, ram->instance_word);
    }
    const IoFunctionSet* set = ioFunctionSet(ram);
    return set != nullptr ? set->effects(rule, ram, nv, source) : 0;
}

// ---- The entry points of the 16 classes ----

namespace {

template <u8 Slot>
struct Entries {
    // The slot is fixed by the template argument, since the caller passes only the record
    // pointers.
    static void execute(u8 mode, u8* ram, u8* nv, u8*, u8) {
        io_module_execute(mode, reinterpret_cast<IoRam*>(ram), reinterpret_cast<IoNv*>(nv), Slot);
    }
    static void cold_start(u8 zero, u8* ram, u8* nv, u8) {
        auto* r = reinterpret_cast<IoRam*>(ram);
        auto* n = reinterpret_cast<IoNv*>(nv);
        // A cold start can come before the first execute, so the identity fields are filled in
        // here rather than relied on.
        r->module = Slot;
        r->point = pointOf(n, Slot);
        r->instance_word = static_cast<u16>((IO_MODULE_CLASS_FIRST + Slot) * 256 + r->point);
        r->channel_base = static_cast<u16>(16 * Slot);
        io_module_cold_start(zero, r, n);
    }
};

}  // namespace

// One function serves all classes: the slot is not needed, as the identity is read from the RAM
// record.
u8 ioModuleAvailAltEntry(u16 rule, u8* ram, u8* nv, u8 source, u8 connection) {
    return io_module_AvailAlt(rule, reinterpret_cast<IoRam*>(ram), reinterpret_cast<IoNv*>(nv), source, connection);
}
u8 ioModuleEffectsEntry(u16 rule, u8* ram, u8* nv, u8 source, u8) {
    return io_module_Effects(rule, reinterpret_cast<IoRam*>(ram), reinterpret_cast<IoNv*>(nv), source);
}

// Creates the four entry points of one class. Class numbers start at 1 and slots at 0, hence n -
// 1.
#define QM_IO_MODULE_ENTRIES(n)                                                         \
    void io_module_##n##_execute(u8 mode, u8* ram, u8* nv, u8* class_nv, u8 instance) { \
        Entries<n - 1>::execute(mode, ram, nv, class_nv, instance);                     \
    }                                                                                   \
    void io_module_##n##_cold_start(u8 zero, u8* ram, u8* nv, u8 instance) {            \
        Entries<n - 1>::cold_start(zero, ram, nv, instance);                            \
    }                                                                                   \
    u8 io_module_##n##_AvailAlt(u16 rule, u8* ram, u8* nv, u8 source, u8 connection) {  \
        return ioModuleAvailAltEntry(rule, ram, nv, source, connection);                \
    }                                                                                   \
    u8 io_module_##n##_Effects(u16 rule, u8* ram, u8* nv, u8 source, u8 connection) {   \
        return ioModuleEffectsEntry(rule, ram, nv, source, connection);                 \
    }

// There must be one line for each slot in kClasses, 1 to 16.
QM_IO_MODULE_ENTRIES(1)
QM_IO_MODULE_ENTRIES(2)
QM_IO_MODULE_ENTRIES(3)
QM_IO_MODULE_ENTRIES(4)
QM_IO_MODULE_ENTRIES(5)
QM_IO_MODULE_ENTRIES(6)
QM_IO_MODULE_ENTRIES(7)
QM_IO_MODULE_ENTRIES(8)
QM_IO_MODULE_ENTRIES(9)
QM_IO_MODULE_ENTRIES(10)
QM_IO_MODULE_ENTRIES(11)
QM_IO_MODULE_ENTRIES(12)
QM_IO_MODULE_ENTRIES(13)
QM_IO_MODULE_ENTRIES(14)
QM_IO_MODULE_ENTRIES(15)
QM_IO_MODULE_ENTRIES(16)
