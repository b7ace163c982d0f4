#pragma once
// Bus and core clocks of the board, decoded from the reset configuration (system PLL mode
// register), and the processor facts the kernel asks the board for.
#include <cstdint>

struct SysClockFacts {
    std::uint32_t lbiu;
    std::uint32_t ddr;
    std::uint32_t spmf;
    std::uint32_t clkDiv;
    std::uint32_t corePll;
    std::uint32_t csb;       // bus clock, Hz
    std::uint32_t coreFreq;  // core clock, Hz
};

// The decode of a system PLL mode register value: the six known configurations, else a 165 MHz
// bus and a core of (core PLL & 3) x 165 MHz / 2.
SysClockFacts sysDecodeClocks(std::uint32_t spmr);
// The facts of the last sysClkFreqGet.
extern SysClockFacts g_sysClocks;

// The bus clock in Hz; refreshes g_sysClocks.
std::uint32_t sysClkFreqGet();
// Timebase ticks per second (bus clock / 4), set by sysQuillmereTimebaseInit.
extern std::uint32_t sysQuillmereTimebaseTicksPerSecondDivisor;
void sysQuillmereTimebaseInit();

const char* sysModel();
// The model text for a processor version and a system version register value.
const char* sysModelFor(std::uint32_t pvr, std::uint32_t svr);
const char* sysBspRev();
std::uint32_t sysGetPeripheralBase();
std::uint32_t sysPhysMemTop();
std::uint32_t sysMemTop();
// Back to the boot ROM: on this host the board restarts (the run command starts it again).
int sysToMonitor(int startType);
