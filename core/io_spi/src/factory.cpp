// Which driver serves a slot: by cycle, module type, the I/O system's kind and the module count.
#include <new>

#include "io_spi/ai2_module.h"
#include "io_spi/ai3_module.h"
#include "io_spi/ai4_module.h"
#include "io_spi/ai8_module.h"
#include "io_spi/ao2_module.h"
#include "io_spi/di16_module.h"
#include "io_spi/di_slow_module.h"
#include "io_spi/do_host_module.h"
#include "io_spi/do_slow_module.h"
#include "io_spi/fi2_module.h"
#include "io_spi/qio_module.h"
#include "io_spi/zi2_module.h"
#include "qio_state.h"

namespace {

// Chooses the driver class for a slot in two steps. qioFactoryDriverKind turns cycle, module type,
// system kind and module count into a kind without creating anything, using one table per cycle.
// QioQ5100Module::factory then creates the matching driver and hands its ownership to the caller.
// Null is a possible result, so callers must check for it.
constexpr u8 kAo2FastMaxModules = 6;

// DI16, DO16 and RLY8 get their own driver only on a Q5810 system and are plain elsewhere. The
// other types listed do not depend on the system kind.
QioDriverKind slowKind(u32 type, u8 systemKind) {
    const bool q5810 = systemKind == QIO_SYSTEM_KIND_Q5810;
    switch (type) {
        case QIO_MODULE_AI2: return QioDriverKind::AI2;
        case QIO_MODULE_AI3: return QioDriverKind::AI3;
        case QIO_MODULE_AI4: return QioDriverKind::AI4;
        case QIO_MODULE_ZI: return QioDriverKind::ZI2;
        case QIO_MODULE_AO2: return QioDriverKind::AO2;
        case QIO_MODULE_DI16: return q5810 ? QioDriverKind::Di16Slow : QioDriverKind::Plain;
        case QIO_MODULE_DI4:
        case QIO_MODULE_DI8_LG:
        case QIO_MODULE_DI8_CO:
        case QIO_MODULE_DI6_MV:
        case QIO_MODULE_DI6_HV:
        case QIO_MODULE_DI8_LGV2:
        case QIO_MODULE_DI8_COV2: return QioDriverKind::DiSlow;
        case QIO_MODULE_DO4_LG:
        case QIO_MODULE_DO4_24:
        case QIO_MODULE_RLY4:
        case QIO_MODULE_DO4_LGV2:
        case QIO_MODULE_DO4_24V2:
        case QIO_MODULE_RLY4V2: return QioDriverKind::DoSlow;
        case QIO_MODULE_DO8: return QioDriverKind::Do8;
        case QIO_MODULE_DO16: return q5810 ? QioDriverKind::Do16 : QioDriverKind::Plain;
        case QIO_MODULE_RLY8: return q5810 ? QioDriverKind::Do8 : QioDriverKind::Plain;
        case QIO_MODULE_FI2: return QioDriverKind::FI2;
        case QIO_MODULE_AI8_TC:
        case QIO_MODULE_AI8_MA:
        case QIO_MODULE_AI8_RT:
        case QIO_MODULE_AI8_FMA: return QioDriverKind::AI8;
        default: return QioDriverKind::Plain;
    }
}

// Some types served in the slow cycle are plain here: DO4_24 has no fast driver while DO4_24V2 has
// one. A type missing from this table falls to the default.
QioDriverKind fastKind(u32 type, u8 systemKind, u8 moduleCount) {
    const bool q5810 = systemKind == QIO_SYSTEM_KIND_Q5810;
    switch (type) {
        case QIO_MODULE_AO2:
            // The condition reads as count within the limit or Q5810. Six modules give the fast
            // driver on any system; seven give it only on a Q5810.
            return moduleCount <= kAo2FastMaxModules || q5810 ? QioDriverKind::AO2Fast : QioDriverKind::Plain;
        case QIO_MODULE_DI16: return q5810 ? QioDriverKind::Di16Fast : QioDriverKind::Plain;
        case QIO_MODULE_DI8_LGV2:
        case QIO_MODULE_DI8_COV2: return QioDriverKind::DiFast;
        case QIO_MODULE_DO4_LGV2:
        case QIO_MODULE_DO4_24V2:
        case QIO_MODULE_RLY4V2: return QioDriverKind::DoFast;
        case QIO_MODULE_DO8: return QioDriverKind::Do8;
        case QIO_MODULE_DO16: return q5810 ? QioDriverKind::Do16 : QioDriverKind::Plain;
        case QIO_MODULE_RLY8: return q5810 ? QioDriverKind::Do8 : QioDriverKind::Plain;
        case QIO_MODULE_FI2: return QioDriverKind::FI2Fast;
        default: return QioDriverKind::Plain;
    }
}

}  // namespace

// A cycle other than fast or slow gives the plain kind whatever the type. RLY8 on a Q5810 gives
// Do8 in both cycles.
QioDriverKind qioFactoryDriverKind(u32 type, u32 cycle, u8 systemKind, u8 moduleCount) {
    switch (cycle) {
        case QIO_CYCLE_FAST: return fastKind(type, systemKind, moduleCount);
        case QIO_CYCLE_SLOW: return slowKind(type, systemKind);
        default: return QioDriverKind::Plain;
    }
}

std::unique_ptr<QioQ5100Module> QioQ5100Module::factory(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle) {
    qio::State& s = qio::state();
    const QioDriverKind kind = qioFactoryDriverKind(type, cycle, Q5810IOSystem_16w.kind, s.m_numberOfModules.load());
    // Done before the early return below, so the slot is marked even when no driver is created.
    if (kind == QioDriverKind::AO2) setAO2ExpendableTimeSlotIsAvailable(slot);
    // Each call uses up one counted failure and returns null; creation resumes when the count
    // reaches 0.
    if (s.factoryFailures > 0) {
        --s.factoryFailures;
        return nullptr;
    }
    // The module types' drivers each come with their own code; a kind without one gets a plain
    // driver, which keeps its module in periodic reset.
    if (kind == QioDriverKind::AI2)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100AI2Module(slot, cycle));
    if (kind == QioDriverKind::AI3)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100AI3Module(slot, cycle));
    if (kind == QioDriverKind::AI4)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100AI4Module(slot, cycle));
    if (kind == QioDriverKind::ZI2)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100ZI2Module(slot, cycle));
    // Four module types share this kind, so the driver is also told which one it serves.
    if (kind == QioDriverKind::AI8)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100AI8Module(slot, type, cycle));
    if (kind == QioDriverKind::AO2) return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100AO2Module(slot));
    if (kind == QioDriverKind::Di16Slow)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100Di16SlowModule(slot));
    if (kind == QioDriverKind::DiSlow)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100DiSlowModule(slot, type));
    // Both cycle tables can give this kind, so the cycle is passed on.
    if (kind == QioDriverKind::Do16)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100Do16Module(slot, cycle));
    if (kind == QioDriverKind::FI2)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100FI2Module(slot, cycle));
    // No cycle is passed: this kind comes only from the slow table, and the constructor sets the
    // slow cycle itself.
    if (kind == QioDriverKind::DoSlow)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100DoSlowModule(slot, type));
    // DO8 and RLY8 share this driver; it needs the type to pick the relay message and the relay's
    // minimum pulse.
    if (kind == QioDriverKind::Do8)
        return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100Do8Module(slot, type, cycle));
    // Reached by the plain kind and any other kind without a branch above. Type and cycle are
    // kept, so the driver still knows what the slot expects.
    return std::unique_ptr<QioQ5100Module>(new (std::nothrow) QioQ5100Module(slot, type, cycle));
}
