#pragma once
// The absolute firing grid of a periodic source (exact rational period) and the catch-up rule after
// a stall. Pure arithmetic, kept apart so it can be checked without a clock.
#include <algorithm>
#include <cstdint>

namespace kernel::detail {

struct FiringGrid {
    std::uint64_t startNs;
    std::uint64_t periodNum;  // period = periodNum / periodDen nanoseconds
    std::uint64_t periodDen;

    // Firing k (k >= 1) is due at startNs + floor(k * num / den).
    std::uint64_t deadline(std::uint64_t k) const {
        return startNs + static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * periodNum / periodDen);
    }

    // The last firing due at `now`, 0 when none is.
    std::uint64_t lastDue(std::uint64_t now) const {
        if (now < startNs) return 0;
        // deadline(k) <= now  <=>  k * num < (now - start + 1) * den
        const auto bound = static_cast<unsigned __int128>(now - startNs + 1) * periodDen;
        return static_cast<std::uint64_t>((bound + periodNum - 1) / periodNum) - 1;
    }
};

struct CatchUp {
    std::uint64_t runs;       // firings to run now
    std::uint64_t nextIndex;  // the firing to schedule after them
};

// Firing `due` is being handled at `now`: run it and the others missed since, at most maxRuns in all;
// the rest are dropped and the grid goes on from the first firing still in the future.
inline CatchUp planCatchUp(const FiringGrid& grid, std::uint64_t due, std::uint64_t now, std::uint64_t maxRuns) {
    const std::uint64_t last = std::max(grid.lastDue(now), due);
    return CatchUp{std::min(last - due + 1, maxRuns), last + 1};
}

}  // namespace kernel::detail
