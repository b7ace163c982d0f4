#pragma once
// The value cache: a snapshot, taken once per engine cycle, of every mapped parameter whose
// register lies below 4096, so that masters polling live values read one cycle's consistent copy.
// Taken by the engine task (updateRunTime) and, after a write made it stale, by the next reader;
// read only while the reader holds the lock "MBDC"; the engine skips a cycle's refresh rather than
// wait for it.
#include <array>
#include <atomic>

#include "base/types.h"
#include "exchange/exchange.h"
#include "model/cisp.h"
#include "slave/register_map.h"

class MB_DataCache {
public:
    static constexpr u32 kSlots = 4082;

    explicit MB_DataCache(const char lockName[4]);
    ~MB_DataCache();
    MB_DataCache(const MB_DataCache&) = delete;
    MB_DataCache& operator=(const MB_DataCache&) = delete;

    void getLock();
    bool getLockIfFree();
    void releaseLock();
    // The lock, with a snapshot taken after the last write marked stale before the call: what a
    // write changed (a point whose configuration changed no longer reads good) shows before the
    // next cycle, and while configuring, when no cycle runs. Not held with the parameter database.
    void getFreshLock();

    // A write that changed stored data is stored: the snapshot no longer shows it. Its cost, a
    // whole snapshot, falls on the next reader of cached registers, not on every writer.
    void markStale() { writes_.fetch_add(1); }

    // Reads every cached parameter into its slot. The caller holds the parameter-database lock
    // (the engine does while it runs the system blocks) and this cache's.
    void updateRunTime();
    void updateConfig() {}

    // The register value of entry i: scaled (times 10^decimals for floats, times in tenths of a
    // second), 0..65535 as is, negatives down to -32768 as their 16-bit form, else 0x8000.
    u16 get_scaled_integer_cached_value(int entry) const;
    // Raw image register reg of entry i: an even register latches the image and answers its
    // first word, the odd one answers the second when the latch holds reg - 1 (else 0x8000).
    // Floats high word first; times and integers low word first; 8- and 16-bit values (v, 0x8000).
    u16 get_ieee_cached_value(MbLatch& latch, int entry, u16 reg) const;

private:
    // Entry i's cached value as the integer its register shows, before the range check; false
    // for a type without one.
    bool convert_cached_to_int(CISP cisp, int entry, i64* value) const;

    struct Slot {
        u8 type = 0xFF;
        u8 byte = 0;
        i32 i32v = 0;
        f32 f32v = 0;
    };
    std::array<Slot, kSlots> slots_{};
    u32 count_ = 0;
    xcb* lock_ = nullptr;
    std::atomic<u32> writes_{0};  // writes marked stale so far
    u32 snapshotAfter_ = 0;       // the writes the snapshot was taken after (under the lock)
};
