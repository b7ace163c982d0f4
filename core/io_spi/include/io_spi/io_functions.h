#pragma once
// The system and module functions of the I/O function interface. They run in the caller's task; a
// slot at or beyond the module count answers 0 (no module), and setting the expected type of such
// a slot changes nothing.
#include "io_spi/module_types.h"
#include "io_spi/qio_module.h"

u32 qioQ5100ReadyToRun(const QioSystem* system);
u8 qioQ5100GetSystemFailed(const QioSystem* system);
void qioQ5100SetCycleRateDivisor(const QioSystem* system, u8 cycle, u32 divisor);
// The backplane size in module slots (0 without a backplane or before the I/O system started).
u8 qioQ5100GetMaximumNumberOfModules(const QioSystem* system);
void qioQ5100SetUpdateCycleCompleteHookAdd(const QioSystem* system, u8 cycle, QioUpdateCompleteHook hook);
void qioQ5100SetApplicationCycleCompleteCheckHookAdd(const QioSystem* system, u8 cycle, QioCycleCompleteCheckHook hook);
void qioQ5100SetOperatingMode(const QioSystem* system, QioOperatingMode mode);
QioOperatingMode qioQ5100GetOperatingMode(const QioSystem* system);
// The slot and the point of a flat point index of a kind; a kind without points prints its line
// and answers 0.
u8 qioQ5100GetModuleNumberForPointIndex(const QioSystem* system, u32 kind, u16 index);
u8 qioQ5100GetPointNumberForPointIndex(const QioSystem* system, u32 kind, u16 index);

// The type of the module fitted in the slot (0 None when empty or beyond the backplane).
QioModuleType qioQ5100ModuleGetType(const QioSystem* system, u8 slot);
// The slot's identity has been read often enough for its module to be known (true beyond the
// backplane; false until the I/O system has been initialised).
bool qioQ5100ModuleIdentityRead(const QioSystem* system, u8 slot);
// The type of the slot's latest identification read, whether accepted or not (drivers, own slot).
QioModuleType qioQ5100ModuleGetRawType(const QioSystem* system, u8 slot);
// The fitted module's firmware version v as the text "d.dd" (a buffer per slot, overwritten by the
// next call for the slot; "0.00" beyond slot 15), and split into v / 100 and v % 100.
const char* qioQ5100ModuleGetVersion(const QioSystem* system, u8 slot);
u8 qioQ5100ModuleGetMajorVersion(const QioSystem* system, u8 slot);
u8 qioQ5100ModuleGetMinorVersion(const QioSystem* system, u8 slot);
// Records the type the slot should hold. When the slot's driver changes, the slot's measured data
// return to their reset values (no reader sees a value of the old module). 1 when the expected
// type is the fitted one.
u32 qioQ5100ModuleSetExpectedType(const QioSystem* system, u8 slot, u32 type, u8 cycle);
QioModuleType qioQ5100ModuleGetExpectedType(const QioSystem* system, u8 slot);
u8 qioQ5100ModuleIsRedundantCapable(const QioSystem* system, u32 type);
u8 qioQ5100ModuleIsModuleTypeSupported(const QioSystem* system, u32 type);
u8 qioQ5100ModuleIsModuleCompatible(const QioSystem* system, u32 expected, u32 fitted, u8 allowOlder);
u8 qioQ5100ModuleIsCycleRateSupported(const QioSystem* system, u32 type, u8 cycle);
// The process word the slot's ident message last read.
u16 qioQ5100AICalGetProcessWord(const QioSystem* system, u8 slot);

// Functions kept for the interface's table that have no effect on this controller.
void qioQ5100SetSecondaryMaximumNumberOfModules(const QioSystem* system, u8 count);
void qioQ5100ModuleSecondarySetFittedModule(const QioSystem* system, u8 slot, u32 type);
