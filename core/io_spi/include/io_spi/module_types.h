#pragma once
// What the I/O module system knows of its module family without a module in hand: the system
// descriptors, the module types with their names, how an identification byte maps to a type, the
// cycle rates, the operating modes, and how many points of which kind a slot and a type have.
#include "base/types.h"

// A descriptor of one I/O system; only the kind byte is read (1 = Q51, 2 = Q5810, this controller).
struct QioSystem {
    u8 kind;
    u8 sizeIndex;  // the system has 2 x sizeIndex module slots
};
inline constexpr u8 QIO_SYSTEM_KIND_Q51 = 1;
inline constexpr u8 QIO_SYSTEM_KIND_Q5810 = 2;

extern const QioSystem Q51IOSystem_0w, Q51IOSystem_2w, Q51IOSystem_4w, Q51IOSystem_6w, Q51IOSystem_8w, Q51IOSystem_10w,
    Q51IOSystem_12w, Q51IOSystem_14w, Q51IOSystem_16w;
extern const QioSystem Q5810IOSystem_0w, Q5810IOSystem_2w, Q5810IOSystem_4w, Q5810IOSystem_6w, Q5810IOSystem_8w,
    Q5810IOSystem_10w, Q5810IOSystem_12w, Q5810IOSystem_14w, Q5810IOSystem_16w;

enum QioModuleType : u32 {
    QIO_MODULE_NONE = 0,
    QIO_MODULE_UNKNOWN = 1,
    QIO_MODULE_AI2 = 2,
    QIO_MODULE_AI3 = 3,
    QIO_MODULE_AI4 = 4,
    QIO_MODULE_ZI = 5,
    QIO_MODULE_AO2 = 6,
    QIO_MODULE_DI16 = 8,
    QIO_MODULE_DI4 = 9,
    QIO_MODULE_DI8_LG = 10,
    QIO_MODULE_DI8_LGV2 = 11,
    QIO_MODULE_DI8_CO = 12,
    QIO_MODULE_DI8_COV2 = 13,
    QIO_MODULE_DI6_MV = 14,
    QIO_MODULE_DI6_HV = 15,
    QIO_MODULE_DO4_LG = 16,
    QIO_MODULE_DO4_LGV2 = 17,
    QIO_MODULE_DO4_24 = 18,
    QIO_MODULE_DO4_24V2 = 19,
    QIO_MODULE_DO8 = 20,
    QIO_MODULE_DO16 = 21,
    QIO_MODULE_RLY4 = 24,
    QIO_MODULE_RLY4V2 = 25,
    QIO_MODULE_RLY8 = 26,
    QIO_MODULE_FI2 = 27,
    QIO_MODULE_AI8_TC = 40,
    QIO_MODULE_AI8_MA = 41,
    QIO_MODULE_AI8_RT = 42,
    QIO_MODULE_AI8_FMA = 43,
};
inline constexpr u32 QIO_MODULE_NAME_ENTRIES = 44;

// The type's display name; a value without a name (or 44 and above) gives "Unknown".
const char* qioModuleGetNameFromType(u32 type);
// The first type whose name equals text exactly; "Unknown" (1) when none does (or text is null).
QioModuleType qioModuleGetTypeFromName(const char* text);

// The type of a module from its identification byte and firmware version (200 and above is a
// version-2 module). Ident 73 is AI8_TC only while the factory communications mode is on.
QioModuleType qioModuleTypeFromIdent(u8 ident, u8 version);
// The factory communications query that ident 73 depends on; none means off.
void qioSetFactoryCommsQuery(bool (*query)());

enum QioQ5100CycleEnum : u32 { QIO_CYCLE_FAST = 0, QIO_CYCLE_SLOW = 1 };
u32 qioQ5100GetNumberOfIOCycleRates();
// 31250 for the fast cycle, 125000 for the slow one, else 0.
u32 qioQ5100GetCycleRateuS(u32 cycle);

enum QioOperatingMode : u32 {
    QIO_MODE_IDLE = 0,
    QIO_MODE_PRIMARY = 1,
    QIO_MODE_PRIMARY_TAKEOVER = 2,
    QIO_MODE_SECONDARY = 3,
    QIO_MODE_CHANGING_TO_PRIMARY = 4,
    QIO_MODE_CHANGING_TO_TAKEOVER = 5,
    QIO_MODE_CHANGING_TO_SECONDARY = 6,
};
bool qioQ5100IsOperatingModeSupported(u32 mode);

enum QioBoolean : u32 { QIO_FALSE = 0, QIO_TRUE = 1 };
using QioAICalType = u32;

// The I/O kind of a point.
enum QioIoKind : u32 { QIO_KIND_AI = 0, QIO_KIND_AO = 1, QIO_KIND_DI = 2, QIO_KIND_DO = 3, QIO_KIND_FI = 4 };
inline constexpr u32 QIO_MAX_MODULES = 16;
inline constexpr u32 QIO_AI_POINTS = 8;
inline constexpr u32 QIO_AO_POINTS = 2;
inline constexpr u32 QIO_DI_POINTS = 16;
inline constexpr u32 QIO_DO_POINTS = 16;
inline constexpr u32 QIO_FI_POINTS = 2;
// Records per module slot in the shared areas (0 for any other kind).
u32 qioQ5100GetMaximumNumberOfPointsPerModule(u32 kind);
// The points a module type really has of that kind.
u32 qioQ5100ModuleGetNumberOfPoints(u32 type, u32 kind);
