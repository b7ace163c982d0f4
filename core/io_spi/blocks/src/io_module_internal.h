#pragma once
// Shared by the I/O module block layer and its channel functions: the point records, the module
// kinds, the channel function sets and the non-volatile writers.
#include <initializer_list>

#include "blockgen/io_module.h"
#include "io_spi/module_types.h"

using IoRam = io_module_ram_t;
using IoNv = io_module_nv_t;

// Engine mode bits handed to every execute.
inline constexpr u8 IO_MODE_CONFIG_CYCLE = 0x01;
inline constexpr u8 IO_MODE_HELD = 0x04;  // configuration or standby: outputs held off
inline constexpr u8 IO_MODE_START = 0x40;
inline constexpr u8 IO_MODE_FACTORY = 0x80;

// Point status values (the shared PV status enumeration).
inline constexpr u8 IO_PV_OK = 0;
inline constexpr u8 IO_PV_ABOVE_RANGE = 2;
inline constexpr u8 IO_PV_BELOW_RANGE = 3;
inline constexpr u8 IO_PV_HW_ERROR = 4;
inline constexpr u8 IO_PV_BAD_RANGE = 8;
inline constexpr u8 IO_PV_NO_DATA = 9;
inline constexpr f32 IO_PV_FAILED = -9999.0f;

inline constexpr u8 IO_MODULE_CLASS_FIRST = 0x8E;
inline constexpr u8 IO_MODULE_SLOTS = 16;
inline constexpr u8 IO_KIND_COUNT = 14;  // 0 Not Fitted .. 13 AI8-FMA

// The I/O system every block call names.
inline const QioSystem* ioSystem() { return &Q5810IOSystem_16w; }

// A channel function set: what the block layer hands a point's execution, rules and effects to.
struct IoFunctionSet {
    void (*execute)(u8 flags, IoRam* ram, IoNv* nv);
    void (*cold_start)(IoRam* ram, IoNv* nv);
    u8 (*avail_alt)(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection);
    u8 (*effects)(u16 rule, IoRam* ram, IoNv* nv, u8 source);
};
extern const IoFunctionSet AI_FB;
// The analogue input channel's functions, which AI_FB holds.
void AI_FB_execute(u8 flags, IoRam* ram, IoNv* nv);
void AI_FB_cold_start(IoRam* ram, IoNv* nv);
u8 AI_FB_AvailAlt(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection);
u8 AI_FB_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source);
extern const IoFunctionSet AO_FB;
void AO_FB_execute(u8 flags, IoRam* ram, IoNv* nv);
void AO_FB_cold_start(IoRam* ram, IoNv* nv);
u8 AO_FB_AvailAlt(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection);
u8 AO_FB_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source);
extern const IoFunctionSet DI_FB;
void DI_FB_execute(u8 flags, IoRam* ram, IoNv* nv);
void DI_FB_cold_start(IoRam* ram, IoNv* nv);
u8 DI_FB_AvailAlt(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection);
// The digital channels' change effects (DO_FB holds it too): an "Invert" change pushes the
// configuration again.
u8 DI_FB_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source);
extern const IoFunctionSet DO_FB;
void DO_FB_execute(u8 flags, IoRam* ram, IoNv* nv);
void DO_FB_cold_start(IoRam* ram, IoNv* nv);
u8 DO_FB_AvailAlt(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection);

// What a module kind means to the block layer.
struct IoKindInfo {
    u8 functionSet;          // IoSetId
    QioModuleType expected;  // the type the slot should hold
    u8 instances;            // point instances the alarm summary counts
    u8 lastPoint;
    u8 inputTypeHigh;  // upper limit of the analogue input "Type"
    bool analogueInput;
};
enum IoSetId : u8 { IO_SET_NONE = 0, IO_SET_AO = 1, IO_SET_DI = 2, IO_SET_DO = 3, IO_SET_AI = 4 };
// The kind's entry; kinds the instrument never produces (7, 8, 9, above 13) have no points.
const IoKindInfo& ioKindInfo(u8 kind);
// The installed set of the point, or null.
const IoFunctionSet* ioFunctionSet(const IoRam* ram);
// True when a set is installed and the point lies within its kind's points.
bool ioPointRuns(const IoRam* ram);

// The records of point p of slot m, or null for m above 15 (p is not checked: p < 16 by the caller).
IoRam* ioPointRam(u8 m, u8 p);
IoNv* ioPointNv(u8 m, u8 p);

// Non-volatile writes through the storage layer.
void ioWriteU8(u8& field, u8 value, u8 source = 0);
void ioWriteF32(befloat& field, f32 value, u8 source = 0);
void ioWriteText(char16be* field, std::size_t capacity, const char* ascii, u8 source = 0);

// The point's "PV" input counts as unwired when nothing is wired into "Main" parameter 7.
bool ioInputWired(const IoRam* ram);

// The block layer's functions that the channel sets call.
void IO_Module_Check_Span(IoNv* nv, u8 source);
void IO_Module_Check_Zone(IoNv* nv, u8 source);
void io_module_set_ai_sensor_brk_rsp_limits(IoRam* ram, IoNv* nv);
void io_module_execute(u8 flags, IoRam* ram, IoNv* nv, u8 slot);
void io_module_Initialise(IoRam* ram, IoNv* nv);
void io_module_cold_start(u8 flags, IoRam* ram, IoNv* nv);
u8 io_module_AvailAlt(u16 rule, IoRam* ram, IoNv* nv, u8 source, u8 connection);
u8 io_module_Effects(u16 rule, IoRam* ram, IoNv* nv, u8 source);
// The digital channels' common cold-start defaults (format, invert, spans, units).
void ioDigitalColdStart(IoNv* nv);
// True when the rule is one of the set's.
inline bool ioRuleIn(u16 rule, std::initializer_list<u16> rules) {
    for (const u16 r : rules) {
        if (r == rule) return true;
    }
    return false;
}
// The audit text of an adjust command: "<user>, <action>[ Point<m>_<p>]" (m, p counted from 1),
// or false for a mode that writes none. The steps tables of the input and output commands (four
// entries each).
struct IoAuditStep {
    u8 mode;
    i16 text;  // dictionary text
    bool namesPoint;
};
inline constexpr std::size_t kIoAuditTextCapacity = 128;
inline constexpr std::size_t kIoAuditSteps = 4;
bool ioAdjustAuditText(const IoAuditStep* steps, std::size_t count, const char* user, u8 m, u8 p, u8 mode,
                       char16be* text);
const IoAuditStep* ioInputAdjustSteps();
const IoAuditStep* ioOutputAdjustSteps();
// Runs both channel alarms of the point on a value.
void ioRunAlarms(IoRam* ram, IoNv* nv, f32 value, u8 status);
