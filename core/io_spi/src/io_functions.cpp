// The module queries of the I/O function interface, answered from the slots' ident messages.
#include "io_spi/io_functions.h"

#include "io_spi/qio_module.h"
#include "tasks/preemption_lock.h"

namespace {

constexpr u8 kVersionDigits = 100;  // version 203 is 2.03

u8 acceptedVersion(u8 slot) {
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    return ident != nullptr ? ident->getVersion() : 0;
}

}  // namespace

// The backplane size as the I/O system took it at its start, so no caller sizes the backplane again.
u8 qioQ5100GetMaximumNumberOfModules(const QioSystem*) { return QioQ5100Module::getNumberOfModules(); }

QioModuleType qioQ5100ModuleGetType(const QioSystem*, u8 slot) {
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    return ident != nullptr ? qioModuleTypeFromIdent(ident->getIdent(), ident->getVersion()) : QIO_MODULE_NONE;
}

u8 qioQ5100ModuleGetMajorVersion(const QioSystem*, u8 slot) { return acceptedVersion(slot) / kVersionDigits; }

u8 qioQ5100ModuleGetMinorVersion(const QioSystem*, u8 slot) { return acceptedVersion(slot) % kVersionDigits; }

u16 qioQ5100AICalGetProcessWord(const QioSystem*, u8 slot) {
    PreemptionLock lock;  // the I/O task fills both bytes in one exchange
    const IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(slot);
    return ident != nullptr ? ident->getProcessWord() : 0;
}
