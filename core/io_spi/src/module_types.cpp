/*
 * Translates between three views of an I/O module: the ident and version bytes, the numeric type,
 * and the name text. An ident is decoded to a type, and that type then indexes the name table or
 * selects the point counts. Decoding also depends on two things besides its arguments: whether the
 * controller runs simplex, and a factory query that can be installed at run time. The other
 * functions are fixed lookups for cycle periods, modes and points, where an unlisted value gives 0
 * or false instead of an error.
 */
#include "io_spi/module_types.h"

#include <array>
#include <atomic>
#include <cstring>

#include "board/redundancy.h"

const QioSystem Q51IOSystem_0w{QIO_SYSTEM_KIND_Q51, 0};
const QioSystem Q51IOSystem_2w{QIO_SYSTEM_KIND_Q51, 1};
const QioSystem Q51IOSystem_4w{QIO_SYSTEM_KIND_Q51, 2};
const QioSystem Q51IOSystem_6w{QIO_SYSTEM_KIND_Q51, 3};
const QioSystem Q51IOSystem_8w{QIO_SYSTEM_KIND_Q51, 4};
const QioSystem Q51IOSystem_10w{QIO_SYSTEM_KIND_Q51, 5};
const QioSystem Q51IOSystem_12w{QIO_SYSTEM_KIND_Q51, 6};
const QioSystem Q51IOSystem_14w{QIO_SYSTEM_KIND_Q51, 7};
const QioSystem Q51IOSystem_16w{QIO_SYSTEM_KIND_Q51, 8};
const QioSystem Q5810IOSystem_0w{QIO_SYSTEM_KIND_Q5810, 0};
const QioSystem Q5810IOSystem_2w{QIO_SYSTEM_KIND_Q5810, 1};
const QioSystem Q5810IOSystem_4w{QIO_SYSTEM_KIND_Q5810, 2};
const QioSystem Q5810IOSystem_6w{QIO_SYSTEM_KIND_Q5810, 3};
const QioSystem Q5810IOSystem_8w{QIO_SYSTEM_KIND_Q5810, 4};
const QioSystem Q5810IOSystem_10w{QIO_SYSTEM_KIND_Q5810, 5};
const QioSystem Q5810IOSystem_12w{QIO_SYSTEM_KIND_Q5810, 6};
const QioSystem Q5810IOSystem_14w{QIO_SYSTEM_KIND_Q5810, 7};
const QioSystem Q5810IOSystem_16w{QIO_SYSTEM_KIND_Q5810, 8};

namespace {

// The position in this table is the numeric module type, so an entry may not be moved or dropped
// without changing the enum too. Blank entries hold the place of numbers that have no name.
constexpr std::array<const char*, QIO_MODULE_NAME_ENTRIES> kNames = {
    "None",   "Unknown",  "AI2",      "AI3",    "AI4",      "ZI",     "AO2",    "",        "DI16",
    "DI4",    "DI8_LG",   "DI8_LGv2", "DI8_CO", "DI8_COv2", "DI6_MV", "DI6_HV", "DO4_LG",  "DO4_LGv2",
    "DO4_24", "DO4_24v2", "DO8",      "DO16",   "",         "",       "RLY4",   "RLY4v2",  "RLY8",
    "FI2",    "",         "",         "",       "",         "",       "",       "",        "",
    "",       "",         "",         "",       "AI8_TC",   "AI8_MA", "AI8_RT", "AI8_FMA",
};

// The limit is inclusive: version 199 still decodes as version 1, and 200 is the first version 2.
constexpr u8 kVersion2 = 200;

std::atomic<bool (*)()> g_factoryComms{nullptr};

bool factoryComms() {
    // One load serves both the null test and the call, so a store from another task in between
    // cannot turn a tested pointer into a null call.
    bool (*query)() = g_factoryComms.load();
    return query != nullptr && query();
}

// Version-1 four-channel outputs run only on a controller without a redundant partner.
QioModuleType versioned(u8 version, QioModuleType v2, QioModuleType v1Simplex) {
    // Version 2 is accepted without asking about redundancy; only the older version depends on the
    // simplex state.
    if (version >= kVersion2) return v2;
    return SysQuillmereRedundantGetSimplex() != 0 ? v1Simplex : QIO_MODULE_UNKNOWN;
}

}  // namespace

const char* qioModuleGetNameFromType(u32 type) {
    // The range test must come first, as it keeps the table read in bounds. The result is never
    // null, so callers can print it directly.
    if (type >= QIO_MODULE_NAME_ENTRIES || kNames[type][0] == '\0') return kNames[QIO_MODULE_UNKNOWN];
    return kNames[type];
}

QioModuleType qioModuleGetTypeFromName(const char* text) {
    if (text == nullptr) return QIO_MODULE_UNKNOWN;
    for (u32 type = 0; type < QIO_MODULE_NAME_ENTRIES; ++type) {
        // Blank entries are skipped so that an empty text cannot match an unused number. The whole
        // string is compared with case, so "DI8_LG" does not match "DI8_LGv2".
        if (kNames[type][0] != '\0' && std::strcmp(kNames[type], text) == 0) return static_cast<QioModuleType>(type);
    }
    return QIO_MODULE_UNKNOWN;
}

void qioSetFactoryCommsQuery(bool (*query)()) { g_factoryComms.store(query); }

QioModuleType qioModuleTypeFromIdent(u8 ident, u8 version) {
    switch (ident) {
        case 0: return QIO_MODULE_NONE;
        case 1: return QIO_MODULE_DI4;
        // Unlike the outputs decoded through versioned(), both versions of these inputs are
        // accepted with or without a redundant partner.
        case 4: return version >= kVersion2 ? QIO_MODULE_DI8_LGV2 : QIO_MODULE_DI8_LG;
        case 5: return version >= kVersion2 ? QIO_MODULE_DI8_COV2 : QIO_MODULE_DI8_CO;
        case 6: return QIO_MODULE_DI6_MV;
        case 7: return QIO_MODULE_DI6_HV;
        case 8: return QIO_MODULE_DI16;
        case 16: return versioned(version, QIO_MODULE_DO4_LGV2, QIO_MODULE_DO4_LG);
        case 17: return versioned(version, QIO_MODULE_DO4_24V2, QIO_MODULE_DO4_24);
        case 21: return QIO_MODULE_DO8;
        case 22: return QIO_MODULE_DO16;
        case 32: return versioned(version, QIO_MODULE_RLY4V2, QIO_MODULE_RLY4);
        case 34: return QIO_MODULE_RLY8;
        case 64: return QIO_MODULE_AI2;
        case 66: return QIO_MODULE_ZI;
        case 67: return QIO_MODULE_AI3;
        case 69: return QIO_MODULE_AI4;
        case 70: return QIO_MODULE_AI8_TC;
        case 71: return QIO_MODULE_AI8_MA;
        case 72: return QIO_MODULE_AI8_RT;
        // This ident counts as a thermocouple-type module only while the installed query returns
        // true; with no query set it stays unknown.
        case 73: return factoryComms() ? QIO_MODULE_AI8_TC : QIO_MODULE_UNKNOWN;
        case 80: return QIO_MODULE_AO2;
        case 96: return QIO_MODULE_FI2;
        default: return QIO_MODULE_UNKNOWN;
    }
}

u32 qioQ5100GetNumberOfIOCycleRates() { return 2; }

u32 qioQ5100GetCycleRateuS(u32 cycle) {
    switch (cycle) {
        // Periods are in microseconds: four fast cycles of 31250 fill one slow cycle of 125000.
        case QIO_CYCLE_FAST: return 31250;
        case QIO_CYCLE_SLOW: return 125000;
        default: return 0;
    }
}

// Relies on the enum order: each supported mode must be numbered no higher than this one.
bool qioQ5100IsOperatingModeSupported(u32 mode) { return mode <= QIO_MODE_CHANGING_TO_SECONDARY; }

u32 qioQ5100GetMaximumNumberOfPointsPerModule(u32 kind) {
    switch (kind) {
        case QIO_KIND_AI: return QIO_AI_POINTS;
        case QIO_KIND_AO: return QIO_AO_POINTS;
        case QIO_KIND_DI: return QIO_DI_POINTS;
        case QIO_KIND_DO: return QIO_DO_POINTS;
        case QIO_KIND_FI: return QIO_FI_POINTS;
        default: return 0;
    }
}

u32 qioQ5100ModuleGetNumberOfPoints(u32 type, u32 kind) {
    struct Points {
        u32 ai, ao, di, dout, fi;
    };
    // Zeroed first, so a type the switch does not list, such as none or unknown, has no points of
    // any kind.
    Points p{};
    switch (type) {
        case QIO_MODULE_AI2: p.ai = 2; break;
        case QIO_MODULE_AI3: p.ai = 3; break;
        case QIO_MODULE_AI4:
        case QIO_MODULE_AI8_RT:
        // These types have four points here although their names carry an 8.
        case QIO_MODULE_AI8_FMA: p.ai = 4; break;
        case QIO_MODULE_AI8_TC:
        case QIO_MODULE_AI8_MA: p.ai = 8; break;
        // The values follow the member order ai, ao, di, dout, fi: two analog inputs and one
        // digital output, so asking for QIO_KIND_DO gives 1.
        case QIO_MODULE_ZI: p = {2, 0, 0, 1, 0}; break;
        case QIO_MODULE_AO2: p.ao = 2; break;
        case QIO_MODULE_DI16: p.di = 16; break;
        case QIO_MODULE_DI4: p.di = 4; break;
        case QIO_MODULE_DI8_LG:
        case QIO_MODULE_DI8_LGV2:
        case QIO_MODULE_DI8_CO:
        case QIO_MODULE_DI8_COV2: p.di = 8; break;
        case QIO_MODULE_DI6_MV:
        case QIO_MODULE_DI6_HV: p.di = 6; break;
        case QIO_MODULE_DO4_LG:
        case QIO_MODULE_DO4_LGV2:
        case QIO_MODULE_DO4_24:
        case QIO_MODULE_DO4_24V2:
        case QIO_MODULE_RLY4:
        case QIO_MODULE_RLY4V2: p.dout = 4; break;
        case QIO_MODULE_DO8:
        case QIO_MODULE_RLY8: p.dout = 8; break;
        case QIO_MODULE_DO16: p.dout = 16; break;
        case QIO_MODULE_FI2: p.fi = 2; break;
        default: break;
    }
    switch (kind) {
        case QIO_KIND_AI: return p.ai;
        case QIO_KIND_AO: return p.ao;
        case QIO_KIND_DI: return p.di;
        case QIO_KIND_DO: return p.dout;
        case QIO_KIND_FI: return p.fi;
        default: return 0;
    }
}
