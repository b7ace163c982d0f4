#pragma once
// The I/O test commands a developer types at the local console: setup commands that declare a
// module and install a live display, the displays themselves, and one-shot commands that hand their
// arguments to the function interface. Every argument comes from the shell as an integer; module
// and point numbers are checked (a line and -1 when refused) before they are cut to 8 bits, and
// values the interface takes in floating point are typed in hundredths where the name says Value,
// Measured or Output. A setup command stops the block engine until the instrument restarts; system
// time goes on.
#include "base/types.h"

// Adds the commands to the shell's table (local console only).
void ioRegisterTestCommands();

// ---- Setup commands ----
long ioTest(long module, long type);
long ioTestAoAi(long flag);
long ioTestAoAi3(long demand);
long ioTestAoAi4(long flag);
long ioTestAi4(long flag);
long ioTestAi4f(long filterUs);
long ioTestAi3(long filterUs);
long ioGetDoStatus(long module, long point);
long ioTime();

// ---- Displays (hooks of the update-cycle-complete kind; arguments ignored) ----
void ioDoneShowAi(u8 cycle, u32 count);
void ioDoneShowAi3(u8 cycle, u32 count);
void ioDoneShowAi4(u8 cycle, u32 count);
void ioDoneShowAi8(u8 cycle, u32 count);
void ioDoneShowAo(u8 cycle, u32 count);
void ioDoneShowDi(u8 cycle, u32 count);
void ioDoneShowFastDi(u8 cycle, u32 count);
void ioDoneShowDoStat(u8 cycle, u32 count);
void ioDoneShowMod(u8 cycle, u32 count);
void ioDoneShowTime(u8 cycle, u32 count);
void ioDoneShowNone(u8 cycle, u32 count);

// ---- One-shot commands: configuration and outputs ----
long ioTestAiOff(long module, long point);
long ioTestAimV(long module, long point, long low, long high);
long ioTestAimA(long module, long point, long low, long high);
long ioTestAiOhms2(long module, long point, long low, long high);
long ioTestAiOhms3(long module, long point, long low, long high);
long ioTestAiOhms4(long module, long point, long low, long high);
long ioTestAiPotentiometer(long module, long point);
long ioSetAo(long module, long point, long type, long low, long high, long demand);
long ioSetDebounce(long module, long point, long us, long cycle);
long ioSetDoMode(long module, long point, long mode);
long ioSetDoOnOff(long module, long point, long state);
long ioSetDoOneShot(long module, long point, long pulse, long invert, long reset);
long ioSetDoPulseTrain(long module, long point, long pulses, long periodUs, long invert, long reset);
long ioSetDoTPO(long module, long point, long minimumPulseUs, long demand);
long ioSetDoVPConfig(long module, long point, long backlashUs, long inertiaUs, long staticUs);
long ioSetDoVPDemand(long module, long point, long demand);
long ioTestDOTPOSetCycleTimeuS(long module, long point, long us);
