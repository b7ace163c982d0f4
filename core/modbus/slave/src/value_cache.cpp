/*
 * Keeps a snapshot of the parameters in the first rows of the Modbus table and answers register
 * reads from it. Slot i belongs to table row i, so one entry number serves both. updateRunTime
 * fills the slots from the database, and the getters convert them without taking a lock
 * themselves. Callers therefore bracket their reads with getFreshLock or getLock and releaseLock.
 */
#include "slave/value_cache.h"

#include <bit>

#include "format/display_format.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "slave/modbus_tab.h"

namespace {

constexpr i32 kTenthsOfSecond = 100;
constexpr u8 kMaxDecimals = 6;

// Checked at each read rather than stored in the slot, since the snapshot copies withheld values
// too.
bool usable(int entry) {
    const CISP cisp = get_cisp_in_modbus_tab(entry);
    return cisp != CISP_NONE && !PA_InvalidParameter(cisp) && !mbslave::value_withheld(cisp);
}

}  // namespace

MB_DataCache::MB_DataCache(const char lockName[4]) : lock_(create_lock(lockName)) {
    // Counting stops at the first row beyond kCachedLast, so the table must list its cached
    // registers first.
    const u32 size = GetModbusTabSize();
    while (count_ < size && count_ < kSlots && modbus_tab[count_].reg <= mbreg::kCachedLast) ++count_;
}

MB_DataCache::~MB_DataCache() {
    if (lock_ != nullptr) delete_x(lock_);
}

void MB_DataCache::getLock() { lock(lock_); }
bool MB_DataCache::getLockIfFree() { return lock_if_free(lock_) == 1; }
void MB_DataCache::releaseLock() { unlock(lock_); }

// Returns with the cache lock held on both paths, so releaseLock must follow. The database lock is
// taken second; a task that already holds it should not block here, and getLockIfFree avoids the
// wait.
void MB_DataCache::getFreshLock() {
    getLock();
    if (snapshotAfter_ == writes_.load()) return;
    ParamDbLock database;
    updateRunTime();
}

// The caller holds both the cache lock and the database lock.
void MB_DataCache::updateRunTime() {
    // Read before the values, with the database held: a write counted here was stored before the
    // hold began, so the snapshot shows it.
    snapshotAfter_ = writes_.load();
    for (u32 i = 0; i < count_; ++i) {
        Slot& s = slots_[i];
        ParamValue rec;
        const CISP cisp = modbus_tab[i].cisp;
        // 0xFF matches no case here or in the getters, so an invalid parameter reads as not
        // available.
        s.type = PA_InvalidParameter(cisp) ? 0xFF : get_parameter_value(cisp, &rec);
        switch (s.type) {
            case PT_BIT:
            case PT_U8: s.byte = rec.byte; break;
            case PT_EDGE: s.byte = rec.byte & 1; break;
            case PT_I16: s.i32v = rec.i16v; break;
            case PT_TIME32:
            case PT_I32:
            case PT_CISP: s.i32v = rec.i32v; break;
            case PT_F32:
            case PT_F32_STATUS: s.f32v = rec.f32v; break;
            default: break;
        }
    }
}

// The range is wider than in get_scaled_integer_pa_value: 40000 is returned as 0x9C40 here but
// reads as not available there.
u16 MB_DataCache::get_scaled_integer_cached_value(int entry) const {
    if (entry < 0 || static_cast<u32>(entry) >= count_ || !usable(entry)) return mbreg::kNotAvailable;
    i64 v = 0;
    if (!convert_cached_to_int(modbus_tab[entry].cisp, entry, &v)) return mbreg::kNotAvailable;
    // Unsigned values up to 65535 fit; negatives keep their 16-bit form down to -32768 only.
    if (v < -32768 || v > 65535) return mbreg::kNotAvailable;
    return static_cast<u16>(v);
}

// Does not check entry; the caller has to keep it below count_.
bool MB_DataCache::convert_cached_to_int(CISP cisp, int entry, i64* value) const {
    const Slot& s = slots_[entry];
    switch (s.type) {
        case PT_BIT:
        case PT_U8:
        case PT_EDGE: *value = s.byte; return true;
        case PT_I16:
        case PT_I32:
        case PT_CISP: *value = s.i32v; return true;
        // Times are given in tenths of a second whatever the network time format: 12345 ms reads
        // as 123.
        case PT_TIME32: *value = s.i32v / kTenthsOfSecond; return true;
        case PT_F32:
        // 21.46 with 1 decimal is scaled to 214.6 and rounded to 215.
        case PT_F32_STATUS: {
            static constexpr f32 kFactors[] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f, 100000.0f, 1000000.0f};
            u8 d = 0;
            PA_Get_Display_Format(cisp, &d, nullptr, nullptr);
            *value = ui_round_to_nearest_int(s.f32v * kFactors[d > kMaxDecimals ? kMaxDecimals : d]);
            return true;
        }
        default: return false;
    }
}

u16 MB_DataCache::get_ieee_cached_value(MbLatch& latch, int entry, u16 reg) const {
    // The latch holds the image sent with the even register, so a refresh between the two reads
    // cannot mix old and new halves.
    if ((reg & 1) != 0) return latch.take_pair(reg) ? static_cast<u16>(latch.value) : mbreg::kNotAvailable;
    u32 image = 0x80008000u;
    if (entry >= 0 && static_cast<u32>(entry) < count_ && usable(entry)) {
        const Slot& s = slots_[entry];
        // Swaps the halves so the even register carries the low word: 100000 is 0x000186A0, sent
        // as 0x86A0 and then 0x0001.
        const auto low_first = [](u32 v) { return (v << 16) | (v >> 16); };
        switch (s.type) {
            case PT_BIT:
            case PT_U8:
            case PT_EDGE: image = (static_cast<u32>(s.byte) << 16) | mbreg::kNotAvailable; break;
            case PT_I16: image = (static_cast<u32>(static_cast<u16>(s.i32v)) << 16) | mbreg::kNotAvailable; break;
            case PT_F32:
            case PT_F32_STATUS: image = std::bit_cast<u32>(s.f32v); break;
            case PT_TIME32:
            case PT_I32: image = low_first(static_cast<u32>(s.i32v)); break;
            default: break;
        }
    }
    // Unusable entries are latched too, so their odd register also gives 0x8000.
    latch.hold(reg, image);
    return static_cast<u16>(image >> 16);
}
