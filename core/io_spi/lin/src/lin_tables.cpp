// The table lookup and the user tables.
#include <algorithm>
#include <array>

#include "io_lin/lin_tables.h"

namespace {

std::array<std::array<u8, kLinChannels>, 4> s_changed{};

constexpr LinTable startTable() {
    LinTable t{0, nullptr, kLinMinPoints, {}, {}};
    t.raw[1] = 1.0f;
    t.eng[1] = 1.0f;
    return t;
}

}  // namespace

LinTable type_user_lin1{0, s_changed[0].data(), kLinMinPoints, {0.0f, 1.0f}, {0.0f, 1.0f}};
LinTable type_user_lin2{0, s_changed[1].data(), kLinMinPoints, {0.0f, 1.0f}, {0.0f, 1.0f}};
LinTable type_user_lin3{0, s_changed[2].data(), kLinMinPoints, {0.0f, 1.0f}, {0.0f, 1.0f}};
LinTable type_user_lin4{0, s_changed[3].data(), kLinMinPoints, {0.0f, 1.0f}, {0.0f, 1.0f}};

namespace {

constexpr u8 kFirstUser = 17;
// The lookup counts the points in groups of this many.
constexpr std::size_t kGroup = 8;
LinTable* const kUser[] = {&type_user_lin1, &type_user_lin2, &type_user_lin3, &type_user_lin4};

bool increasing(const f32* v, u8 count) {
    for (u8 i = 1; i < count; ++i) {
        if (!(v[i - 1] < v[i])) return false;  // a NaN fails too
    }
    return true;
}

}  // namespace

const LinTable* ioLinTable(u8 linType) {
    if (linType >= kLinTypes) return nullptr;
    if (linType >= kFirstUser && linType < kFirstUser + std::size(kUser)) return kUser[linType - kFirstUser];
    return iolin::kBuiltInTables[linType];
}

f64 ioLinCurve(const LinTable& table, bool toEngineering, f64 v) {
    const f32* a = toEngineering ? table.raw : table.eng;
    const f32* b = toEngineering ? table.eng : table.raw;
    // The segment is the number of inner points at or below v (all of them for a NaN): the points
    // increase, so those form a run from point 1. It is counted over every eighth point, then over
    // the points of its group: independent comparisons, where a chain of halvings waits on every
    // load in turn, and loops whose lengths follow the table, not the value.
    const std::size_t last = table.count - 2u;
    std::size_t group = 0;
    for (std::size_t i = kGroup; i <= last; i += kGroup) group += static_cast<std::size_t>(!(v < a[i]));
    std::size_t lo = group * kGroup;
    const std::size_t end = std::min(lo + kGroup - 1, last);
    std::size_t within = 0;
    for (std::size_t i = lo + 1; i <= end; ++i) within += static_cast<std::size_t>(!(v < a[i]));
    lo += within;
    const f64 a0 = a[lo], a1 = a[lo + 1], b0 = b[lo], b1 = b[lo + 1];
    return b0 + (b1 - b0) * (v - a0) / (a1 - a0);
}

bool ioUserLinFill(LinTable& table, const f32* raw, const f32* eng, u8 count) {
    if (count < kLinMinPoints || count > kLinPoints || !increasing(raw, count) || !increasing(eng, count)) {
        table.invalid = 1;
        return false;
    }
    std::copy(raw, raw + count, table.raw);
    std::copy(eng, eng + count, table.eng);
    table.count = count;
    std::fill(table.changed, table.changed + kLinChannels, u8{1});
    table.invalid = 0;
    return true;
}

void ioUserLinReset() {
    constexpr LinTable start = startTable();
    for (std::size_t i = 0; i < std::size(kUser); ++i) {
        u8* changed = kUser[i]->changed;
        *kUser[i] = start;
        kUser[i]->changed = changed;
        std::fill(changed, changed + kLinChannels, u8{0});
    }
}
