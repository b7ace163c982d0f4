#include "board/clock_freq.h"

#include "fpga_access.h"

namespace {

struct ClockRow {
    std::uint32_t spmf;
    std::uint32_t corePll;
    std::uint32_t busMHz;
};

// Reset configuration (SPMF, core PLL) to bus clock.
constexpr ClockRow kClockTable[] = {{2, 2, 133}, {3, 34, 200}, {4, 66, 266}, {2, 4, 133}, {3, 36, 200}, {5, 4, 165}};

}  // namespace

std::uint32_t sysClkFreqGet() {
    const std::uint32_t spmr = hw::busRead32(board::kImmrBase + 0xA00);
    const std::uint32_t spmf = (spmr >> 24) & 0x0F;
    const std::uint32_t corePll = (spmr >> 16) & 0x7F;
    for (const ClockRow& row : kClockTable) {
        if (row.spmf == spmf && row.corePll == corePll) return row.busMHz * 1000000u;
    }
    return 165000000u;
}
