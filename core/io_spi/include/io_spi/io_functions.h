#pragma once
// The module queries of the I/O function interface: the backplane size, and what each slot's ident
// message has accepted (module type, firmware version, process word). They run in the caller's
// task; a slot at or beyond the module count answers 0 (no module).
#include "io_spi/module_types.h"

// The backplane size in module slots (0 without a backplane or before the I/O system started).
u8 qioQ5100GetMaximumNumberOfModules(const QioSystem* system);
// The type of the module fitted in the slot (0 None when empty or beyond the backplane).
QioModuleType qioQ5100ModuleGetType(const QioSystem* system, u8 slot);
// The fitted module's firmware version v split into v / 100 and v % 100.
u8 qioQ5100ModuleGetMajorVersion(const QioSystem* system, u8 slot);
u8 qioQ5100ModuleGetMinorVersion(const QioSystem* system, u8 slot);
// The process word the slot's ident message last read.
u16 qioQ5100AICalGetProcessWord(const QioSystem* system, u8 slot);
