/*
 * Decodes the clock configuration register into bus and core frequencies and derives the timebase
 * rate from the bus clock. sysQuillmereTimebaseInit goes through sysClkFreqGet, which also
 * refreshes g_sysClocks, so the divisor and the stored clock facts come from the same register
 * read. Processor identity and memory top are constants.
 */
#include "board/clock_freq.h"

#include "fpga_access.h"
#include "hw/regs/immr.h"
#include "hw/sim_board.h"

SysClockFacts g_sysClocks{};
std::uint32_t sysQuillmereTimebaseTicksPerSecondDivisor = 0;

namespace {

struct ClockRow {
    std::uint32_t spmf;
    std::uint32_t corePll;
    std::uint32_t busMHz;
    std::uint32_t coreMHz;
};

// Reset configuration (SPMF, core PLL) to bus and core clocks.
constexpr ClockRow kClockTable[] = {{2, 2, 133, 133}, {3, 34, 200, 200}, {4, 66, 266, 266},
                                    {2, 4, 133, 266}, {3, 36, 200, 400}, {5, 4, 165, 333}};

// What the simulated processor reports as its processor and system versions.
constexpr std::uint32_t kProcessorVersion = 0x80850010u;
constexpr std::uint32_t kSystemVersion = 0x80B00010u;

}  // namespace

SysClockFacts sysDecodeClocks(std::uint32_t spmr) {
    SysClockFacts f{};
    f.lbiu = (spmr >> 31) & 1u;
    f.ddr = (spmr >> 30) & 1u;
    f.spmf = (spmr >> 24) & 0x0Fu;
    f.clkDiv = (spmr >> 23) & 1u;
    f.corePll = (spmr >> 16) & 0x7Fu;
    // Fallback for a pair the table lacks: a 165 MHz bus, and a core at half that clock times the
    // low two bits of corePll, so 34 (low bits 2) gives 165 MHz.
    f.csb = 165000000u;
    f.coreFreq = (f.corePll & 3u) * 165000000u / 2u;
    // Both fields must match: 0x05040000 holds spmf 5 and corePll 4, which gives 165 MHz and 333
    // MHz.
    for (const ClockRow& row : kClockTable) {
        if (row.spmf == f.spmf && row.corePll == f.corePll) {
            f.csb = row.busMHz * 1000000u;
            f.coreFreq = row.coreMHz * 1000000u;
        }
    }
    return f;
}

std::uint32_t sysClkFreqGet() {
    g_sysClocks = sysDecodeClocks(hw::busRead32(hw::regs::immr::ImmrRegs::kSpmr));
    return g_sysClocks.csb;
}

// A quarter of the bus clock: 165 MHz gives 41,250,000.
void sysQuillmereTimebaseInit() { sysQuillmereTimebaseTicksPerSecondDivisor = sysClkFreqGet() / 4u; }

const char* sysModelFor(std::uint32_t pvr, std::uint32_t svr) {
    // Only the upper 16 bits take part, so differing low halves give the same name.
    if ((pvr >> 16) != 0x8085u) return "Not E300 C3 CORE - device unknown";
    if ((svr >> 16) == 0x80B0u || (svr >> 16) == 0x80B1u) return "Freescale MPC8313E";
    return "Freescale E300C3 - Unknown version";
}

const char* sysModel() { return sysModelFor(kProcessorVersion, kSystemVersion); }
const char* sysBspRev() { return "2.4 "; }
std::uint32_t sysGetPeripheralBase() { return hw::regs::immr::kBase; }
std::uint32_t sysPhysMemTop() { return 0x4000000u; }
std::uint32_t sysMemTop() { return 0x4000000u; }

int sysToMonitor(int) {
    hw::boardReset(hw::ResetCause::Requested);
    return 0;
}
