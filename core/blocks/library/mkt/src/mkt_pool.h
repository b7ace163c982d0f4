#pragma once
// The window of one MKT instance in battery-backed RAM: two header copies with checksums, the
// settings it was built with and a ring of interval terms. Every store passes the power gate.
#include "base/be.h"
#include "base/types.h"

namespace mkt {

inline constexpr u32 kRingSlots = 100;
inline constexpr u32 kRecordBytes = 1064;
inline constexpr u32 kRingOffset = 264;
inline constexpr u64 kNoDataMarker = 0xFFFFFFFFFFFFFFFFull;
inline constexpr u64 kErrorMarker = 0x0000FFFFFFFFFFFFull;

using bei64 = be<i64>;
using be64 = be<u64>;

struct Header {
    bedouble minimum;
    bedouble maximum;
    bedouble sum;
    bei64 processed_system;
    bei64 processed_elapsed;
    bedouble interval_end;  // 0.0: not set
    bei64 bad_time;         // system ticks of the last bad input, 0: none
    be32 read;              // bus addresses of ring slots
    be32 write;
    be32 ring_end;
    be32 ring_start;
    bedouble mkt;
    u8 status;
    u8 reserved1[7];
    be32 nodata_ticks;
    be32 bad_ticks;
    be32 good_ticks;
    be32 valid_entries;
    be32 entries;
    be32 nodata_entries;
    u8 update_in_progress;
    u8 reserved2[7];
};
static_assert(sizeof(Header) == 120);

struct Record {
    be16 checksum_a;
    be16 checksum_b;
    u8 reserved[4];
    Header a;
    Header b;
    bedouble sample_interval;
    bedouble heat_of_activation;
    be64 ring[kRingSlots];
};
static_assert(sizeof(Record) == kRecordBytes);
static_assert(offsetof(Record, a) == 8 && offsetof(Record, b) == 128 && offsetof(Record, ring) == kRingOffset);

// Instance n's record, or null without battery-backed RAM; its bus address.
Record* record_of(u8 instance);
u32 bus_address(const void* p);
// The ring slot a bus address names, or null when it is not a slot of the record's ring.
be64* slot_at(Record* r, u32 bus);
u32 next_slot(const Header& h, u32 bus);

// Stores bytes into a record through the power gate.
void store(void* dst, const void* src, u32 length);
template <typename T>
void put(T& field, const T& value) {
    store(&field, &value, sizeof(T));
}

u16 byte_sum(const void* p, u32 length);
// The sum of the live entries' bytes as the checksum counts them (42 included).
u16 ring_checksum(Record* r, u8 num_samples);
u16 header_checksum(const Header& h, u16 ring);
// True when the copy's pointers are aligned and inside its ring for num_samples slots.
bool pointers_ok(Record* r, const Header& h, u8 num_samples);

// Writes the working copy A: its checksum into both fields, then copy B.
void commit(Record* r, const Header& a, u16 ring);

}  // namespace mkt
