// The system and module functions of the I/O function interface.
#include "io_spi/io_functions.h"

#include <array>
#include <cstdio>

#include "io_spi/data_areas.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace {

constexpr u8 kVersionDigits = 100;  // version 203 is 2.03
// One major digit, the point, two minor digits and the terminating zero.
constexpr std::size_t kVersionText = 5;

// A slot without an ident message gives 0, so its version reads as 0.00 and both its major and
// minor numbers as 0.
u8 acceptedVersion(u8 slot) {
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    return ident != nullptr ? ident->getVersion() : 0;
}

bool ioIsAnyOf(u32 type, std::initializer_list<u32> types) {
    for (const u32 t : types) {
        if (t == type) return true;
    }
    return false;
}

// The measured values of a slot whose driver is rebuilt return to what a new module shows.
void resetMeasuredData(u8 slot) {
    if (slot >= QIO_MAX_MODULES) return;  // past the data areas
    for (u32 p = 0; p < QIO_AI_POINTS; ++p) {
        // The records are used without a null check from here on, which the slot test above
        // permits; a new loop must stay within the point count of its kind.
        QioAIMeasuredValueRecord* r = qioQ5100AIMeasuredValueData(slot, p);
        r->value = 0.0f;
        r->secondValue = 0.0f;
        r->status = QIO_AI_INITIALISING;
        r->secondStatus = QIO_AI2_INITIALISING;
        r->userCalibrated = 0;
    }
    // Just the status is reset for digital inputs; the edge count, state and change latch keep
    // their values.
    for (u32 p = 0; p < QIO_DI_POINTS; ++p) qioQ5100DiData(slot, p)->status = QIO_DI_RESET;
    // Demands and pending one-shot or pulse commands are cleared along with the status, so a
    // command given for the old driver is not carried out by the one that replaces it.
    for (u32 p = 0; p < QIO_DO_POINTS; ++p) {
        QioDoPointRuntimeRecord* r = qioQ5100DoPointRuntime(slot, p);
        r->onOffDemand = 0;
        r->oneShotReset = 0;
        r->oneShotPulse = 0;
        r->pulseTrainReset = 0;
        r->pulseTrainCount = 0;
        r->tpoDemand = 0.0f;
        r->vpDemand = 0.0f;
        r->status = QIO_DO_NOT_RUNNING;
    }
    for (u32 p = 0; p < QIO_AO_POINTS; ++p) {
        QioAODataRecord* r = qioQ5100AOData(slot, p);
        // The output demand falls to zero as well, so the new driver does not take over a level
        // meant for its predecessor.
        r->demand = 0.0f;
        r->status = 8;
        r->userCalibrated = 0;
    }
    for (u32 p = 0; p < QIO_FI_POINTS; ++p) {
        QioFIDataRecord* r = qioQ5100FIData(slot, p);
        r->pulseTotal = 0;
        r->frequency = 0.0f;
        r->edgeTime = 0;
        r->pulseRecord = 0;
        r->status = 5;
    }
}

}  // namespace

u32 qioQ5100ReadyToRun(const QioSystem*) { return QioQ5100Module::readyToRun(); }
u8 qioQ5100GetSystemFailed(const QioSystem*) { return QioQ5100Module::getSystemFailed(); }
void qioQ5100SetCycleRateDivisor(const QioSystem*, u8 cycle, u32 divisor) {
    QioQ5100Module::setCycleRateDivisor(cycle, divisor);
}

// The backplane size as the I/O system took it at its start, so no caller sizes the backplane again.
u8 qioQ5100GetMaximumNumberOfModules(const QioSystem*) { return QioQ5100Module::getNumberOfModules(); }

void qioQ5100SetUpdateCycleCompleteHookAdd(const QioSystem* system, u8 cycle, QioUpdateCompleteHook hook) {
    QioQ5100Module::setUpdateCycleCompleteHookAdd(system, cycle, hook);
}
void qioQ5100SetApplicationCycleCompleteCheckHookAdd(const QioSystem* system, u8 cycle,
                                                     QioCycleCompleteCheckHook hook) {
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(system, cycle, hook);
}
void qioQ5100SetOperatingMode(const QioSystem*, QioOperatingMode mode) { QioQ5100Module::setOperatingMode(mode); }
QioOperatingMode qioQ5100GetOperatingMode(const QioSystem*) { return QioQ5100Module::getOperatingMode(); }

u8 qioQ5100GetModuleNumberForPointIndex(const QioSystem*, u32 kind, u16 index) {
    // With 8 points per module, index 19 is module 19 / 8 = 2, and the companion function gives
    // point 19 - 8 * 2 = 3. Both must be called with the same kind, or the pair names the wrong
    // point.
    const u32 n = qioQ5100GetMaximumNumberOfPointsPerModule(kind);
    // A kind without points would divide by zero. The message is the one sign of it, since the
    // returned 0 is also a valid module number.
    if (n == 0) {
        std::printf("qioQ5100GetModuleNumberForPointIndex( %u, %u)\r\n", kind, unsigned{index});
        return 0;
    }
    return static_cast<u8>(index / n);
}

u8 qioQ5100GetPointNumberForPointIndex(const QioSystem*, u32 kind, u16 index) {
    const u32 n = qioQ5100GetMaximumNumberOfPointsPerModule(kind);
    // The remainder of the division, with the same guard against a zero point count, but no
    // message is printed here.
    return n == 0 ? 0 : static_cast<u8>(index - n * (index / n));
}

QioModuleType qioQ5100ModuleGetType(const QioSystem*, u8 slot) {
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    // The type follows from ident and version together, as the accepted exchange gave them. A slot
    // without an ident message counts as empty.
    return ident != nullptr ? qioModuleTypeFromIdent(ident->getIdent(), ident->getVersion()) : QIO_MODULE_NONE;
}

bool qioQ5100ModuleIdentityRead(const QioSystem*, u8 slot) {
    // Until the messages are made, a null pointer would only mean that start-up is not finished,
    // so the answer must be no before the slot is looked at.
    if (!qio::state().m_identMessagesMade.load()) return false;
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    // Once they are made, a slot without a message has nothing to wait for and counts as read;
    // otherwise the message itself says whether it has been read often enough.
    return ident == nullptr || ident->readOften();
}

QioModuleType qioQ5100ModuleGetRawType(const QioSystem*, u8 slot) {
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    // The same mapping as qioQ5100ModuleGetType, but from the raw ident and version, so the two
    // can differ while the accepted values have not followed the latest reading.
    return ident != nullptr ? qioModuleTypeFromIdent(ident->getRawIdent(), ident->getRawVersion()) : QIO_MODULE_NONE;
}

const char* qioQ5100ModuleGetVersion(const QioSystem*, u8 slot) {
    // The text is static, so the returned pointer stays valid and must not be freed. A later call
    // for the same slot rewrites it in place, and slots past the limit share the last buffer.
    static std::array<std::array<char, kVersionText>, QIO_MAX_MODULES + 1> texts;  // the last: any other slot
    const u8 v = acceptedVersion(slot);
    char* text = texts[slot < QIO_MAX_MODULES ? slot : QIO_MAX_MODULES].data();
    // For 203 this gives 203 / 100 = 2, then 20 % 10 = 0 and 203 % 10 = 3, hence 2.03. A u8 ends
    // at 255, so the major number always fits one digit.
    text[0] = static_cast<char>('0' + v / kVersionDigits);
    text[1] = '.';
    text[2] = static_cast<char>('0' + (v / 10) % 10);
    text[3] = static_cast<char>('0' + v % 10);
    text[4] = '\0';
    return text;
}

u8 qioQ5100ModuleGetMajorVersion(const QioSystem*, u8 slot) { return acceptedVersion(slot) / kVersionDigits; }
// The remainder is a plain number: 203 gives 3, not 03.
u8 qioQ5100ModuleGetMinorVersion(const QioSystem*, u8 slot) { return acceptedVersion(slot) % kVersionDigits; }

u32 qioQ5100ModuleSetExpectedType(const QioSystem* system, u8 slot, u32 type, u8 cycle) {
    // A slot beyond the backplane is refused before anything is stored, and the caller gets the
    // same 0 as for a mismatch.
    if (slot >= QioQ5100Module::getNumberOfModules()) return 0;
    // Held to the end, so the expected type, the driver built for it and the reset data change as
    // one step for other tasks.
    PreemptionLock lock;
    *qioQ5100ExpectedModules(slot) = type;
    const u32 changed = QioQ5100Module::setExpectedModule(slot, static_cast<QioModuleType>(type),
                                                          static_cast<QioQ5100CycleEnum>(cycle));
    // Data is reset just when the call reports a change, so repeating the same expected type does
    // not disturb live values and demands.
    if (changed != 0) resetMeasuredData(slot);
    // The match is exact. An AI4 fitted where an AI2 is expected gives 0 here although
    // qioQ5100ModuleIsModuleCompatible accepts it; an expected empty slot that has no ident
    // message gives 1.
    return qioQ5100ExpectedModules(slot)->load() == qioQ5100ModuleGetType(system, slot) ? 1 : 0;
}

QioModuleType qioQ5100ModuleGetExpectedType(const QioSystem*, u8 slot) {
    PreemptionLock lock;
    return QioQ5100Module::getExpectedModule(slot);
}

u8 qioQ5100ModuleIsRedundantCapable(const QioSystem*, u32 type) {
    // Works by exclusion: these three types are the exceptions, and a type not known here is
    // reported as capable.
    return ioIsAnyOf(type, {QIO_MODULE_DO4_LG, QIO_MODULE_DO4_24, QIO_MODULE_RLY4}) ? 0 : 1;
}

u8 qioQ5100ModuleIsModuleTypeSupported(const QioSystem* system, u32 type) {
    // A null system is treated as any kind other than Q5810.
    const bool q5810 = system != nullptr && system->kind == QIO_SYSTEM_KIND_Q5810;
    // The first two lists are mirror images: these types need a Q5810 and the next three are
    // refused by it. The list after them holds for both kinds, and a type in none of the lists is
    // unsupported.
    if (ioIsAnyOf(type, {QIO_MODULE_DI16, QIO_MODULE_DO16, QIO_MODULE_RLY8})) return q5810 ? 1 : 0;
    if (ioIsAnyOf(type, {QIO_MODULE_DO4_LG, QIO_MODULE_DO4_24, QIO_MODULE_RLY4})) return q5810 ? 0 : 1;
    return ioIsAnyOf(type, {QIO_MODULE_NONE,     QIO_MODULE_AI2,      QIO_MODULE_AI3,      QIO_MODULE_AI4,
                            QIO_MODULE_ZI,       QIO_MODULE_AO2,      QIO_MODULE_DI4,      QIO_MODULE_DI8_LG,
                            QIO_MODULE_DI8_LGV2, QIO_MODULE_DI8_CO,   QIO_MODULE_DI8_COV2, QIO_MODULE_DI6_MV,
                            QIO_MODULE_DI6_HV,   QIO_MODULE_DO4_LGV2, QIO_MODULE_DO4_24V2, QIO_MODULE_DO8,
                            QIO_MODULE_RLY4V2,   QIO_MODULE_FI2,      QIO_MODULE_AI8_TC,   QIO_MODULE_AI8_MA,
                            QIO_MODULE_AI8_RT,   QIO_MODULE_AI8_FMA})
               ? 1
               : 0;
}

u8 qioQ5100ModuleIsModuleCompatible(const QioSystem*, u32 expected, u32 fitted, u8 allowOlder) {
    if (expected == fitted) return 1;
    // This holds in one direction: an expected AI4 with an AI2 fitted falls through to 0, whatever
    // allowOlder says.
    if (expected == QIO_MODULE_AI2 && fitted == QIO_MODULE_AI4) return 1;
    struct Twin {
        u32 v1, v2;
    };
    // Each pair is the first and second version of one module type; a further pair added here is
    // covered in both directions by the loop.
    static constexpr Twin kTwins[] = {{QIO_MODULE_DI8_LG, QIO_MODULE_DI8_LGV2},
                                      {QIO_MODULE_DI8_CO, QIO_MODULE_DI8_COV2},
                                      {QIO_MODULE_DO4_LG, QIO_MODULE_DO4_LGV2},
                                      {QIO_MODULE_DO4_24, QIO_MODULE_DO4_24V2},
                                      {QIO_MODULE_RLY4, QIO_MODULE_RLY4V2}};
    for (const Twin& t : kTwins) {
        if (expected == t.v1 && fitted == t.v2) return 1;
        // A newer module in place of an older one is always accepted, but the reverse needs the
        // caller's consent, given as exactly 1.
        if (expected == t.v2 && fitted == t.v1) return allowOlder == 1 ? 1 : 0;
    }
    return 0;
}

u8 qioQ5100ModuleIsCycleRateSupported(const QioSystem* system, u32 type, u8 cycle) {
    if (ioIsAnyOf(type,
                  {QIO_MODULE_AI2, QIO_MODULE_AI3, QIO_MODULE_AI4, QIO_MODULE_ZI, QIO_MODULE_DI4, QIO_MODULE_DI8_LG,
                   QIO_MODULE_DI8_CO, QIO_MODULE_DI6_MV, QIO_MODULE_DI6_HV, QIO_MODULE_DO4_LG, QIO_MODULE_DO4_24,
                   QIO_MODULE_RLY4, QIO_MODULE_AI8_TC, QIO_MODULE_AI8_MA, QIO_MODULE_AI8_RT, QIO_MODULE_AI8_FMA})) {
        // These types run in the slow cycle alone. For the types that come in two versions, the V2
        // type is in the next list and may use the fast cycle too.
        return cycle == QIO_CYCLE_SLOW ? 1 : 0;
    }
    if (ioIsAnyOf(type,
                  {QIO_MODULE_DI16, QIO_MODULE_DI8_LGV2, QIO_MODULE_DI8_COV2, QIO_MODULE_DO4_LGV2, QIO_MODULE_DO4_24V2,
                   QIO_MODULE_DO8, QIO_MODULE_DO16, QIO_MODULE_RLY4V2, QIO_MODULE_RLY8, QIO_MODULE_FI2})) {
        return cycle == QIO_CYCLE_FAST || cycle == QIO_CYCLE_SLOW ? 1 : 0;
    }
    if (type == QIO_MODULE_AO2) {
        // The one type whose answer depends on the system: fast is open to it on a Q5810 or with a
        // size index of 1 to 3. With a null system it is limited to slow.
        const bool fast = system != nullptr &&
                          (system->kind == QIO_SYSTEM_KIND_Q5810 || (system->sizeIndex >= 1 && system->sizeIndex <= 3));
        return cycle == QIO_CYCLE_SLOW || (fast && cycle == QIO_CYCLE_FAST) ? 1 : 0;
    }
    return 1;  // None and the types without a cycle rule
}

u16 qioQ5100AICalGetProcessWord(const QioSystem*, u8 slot) {
    // The transfer-complete interrupt stores each reply: read at task level, both bytes come from one.
    qio::IntLockGuard lock;
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    // Without an ident message the answer is 0, which is not distinguishable from a process word
    // of 0.
    return ident != nullptr ? ident->getProcessWord() : 0;
}

void qioQ5100SetSecondaryMaximumNumberOfModules(const QioSystem*, u8) {}
void qioQ5100ModuleSecondarySetFittedModule(const QioSystem*, u8, u32) {}
