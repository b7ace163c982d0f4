/*
 * Finds an instance's record in battery-backed RAM and keeps its header copies, ring positions and
 * checksums consistent. Ring positions are stored as bus addresses, so they are turned into
 * pointers through slot_at and moved with next_slot. The header checksum includes the ring
 * checksum, which must therefore be known first. Changes go through store, and commit orders them
 * so that a power cut leaves one usable header copy.
 */
#include "mkt_pool.h"

#include <cstdio>
#include <cstring>

#include "base/power_gate.h"
#include "nvmem/nv_map.h"

namespace mkt {
namespace {

// The battery-backed RAM window as the processor addresses it.
constexpr u32 kWindowBus = 0x20000100;

u8* region() {
    u8* raw = get_mkt_nv_memory_pool_region_addr();
    if (raw == nullptr) return nullptr;
    const u32 bus = kWindowBus + kMktPoolOffset;
    // The record holds 64-bit fields, so the start is rounded up to a multiple of 8, as 0x20000102
    // would become 0x20000108. The skipped bytes count against the region's size.
    const u32 aligned = (bus + 7u) & ~7u;
    if (get_mkt_nv_memory_pool_region_size() < (aligned - bus) + 30u * kRecordBytes) return nullptr;
    return raw + (aligned - bus);
}

}  // namespace

// The region is checked for room for thirty records, so instance must lie between 0 and 29.
Record* record_of(u8 instance) {
    u8* base = region();
    return base == nullptr ? nullptr : reinterpret_cast<Record*>(base + instance * kRecordBytes);
}

u32 bus_address(const void* p) {
    const u8* raw = get_mkt_nv_memory_pool_region_addr();
    return kWindowBus + kMktPoolOffset + static_cast<u32>(static_cast<const u8*>(p) - raw);
}

be64* slot_at(Record* r, u32 bus) {
    const u32 start = bus_address(r->ring);
    if (bus < start || bus >= start + kRingSlots * 8 || (bus - start) % 8 != 0) return nullptr;
    return &r->ring[(bus - start) / 8];
}

u32 next_slot(const Header& h, u32 bus) {
    const u32 next = bus + 8;
    // The slot after the last is the first: with three slots from S, S + 16 is followed by S.
    return next >= h.ring_end ? u32{h.ring_start} : next;
}

void store(void* dst, const void* src, u32 length) {
    const u8* raw = get_mkt_nv_memory_pool_region_addr();
    const u64 offset = kMktPoolOffset + static_cast<u64>(static_cast<u8*>(dst) - raw);
    power_gate::store("sram", offset, static_cast<u8*>(dst), static_cast<const u8*>(src), length);
}

// A plain sum lets the window subtract a leaving slot and add a new one without reading the whole
// ring again.
u16 byte_sum(const void* p, u32 length) {
    u32 sum = 0;
    const auto* b = static_cast<const u8*>(p);
    for (u32 i = 0; i < length; ++i) sum += b[i];
    return static_cast<u16>(sum);
}

u16 ring_checksum(Record* r, u8 num_samples) {
    const Header& h = r->a;
    // Until the ring is full, its entries fill the slots from index 0, so the count alone tells
    // which are live.
    const u32 live = h.entries < num_samples ? u32{h.entries} : num_samples;
    // While a drop from a full ring is pending, the dropped slot (the next write) is no longer live.
    const bool dropping = h.update_in_progress != 0 && h.entries == num_samples;
    const be64* dropped = dropping ? slot_at(r, next_slot(h, h.write)) : nullptr;
    u32 sum = 42;
    for (u32 k = 0; k < live && k < kRingSlots; ++k) {
        if (&r->ring[k] == dropped) continue;
        sum += byte_sum(&r->ring[k], 8);
    }
    return static_cast<u16>(sum);
}

u16 header_checksum(const Header& h, u16 ring) { return static_cast<u16>(42u + byte_sum(&h, sizeof h) + ring); }

bool pointers_ok(Record* r, const Header& h, u8 num_samples) {
    const u32 pointers[4] = {h.read, h.write, h.ring_end, h.ring_start};
    if (((pointers[0] | pointers[1] | pointers[2] | pointers[3]) & 7u) != 0) {
        std::printf("MKT : CS : ptr align %x %x %x %x\n", pointers[0], pointers[1], pointers[2], pointers[3]);
        return false;
    }
    const u32 start = bus_address(r->ring);
    const u32 end = start + 8u * num_samples;
    return h.ring_start == start && h.ring_end == end && h.read >= start && h.read < end && h.write >= start &&
           h.write < end;
}

void commit(Record* r, const Header& a, u16 ring) {
    // Copy B and its checksum stay untouched until A and checksum_a are complete. A cut before
    // that leaves B valid, and a cut after it leaves A valid. Writing checksum_b earlier would
    // open a gap with neither.
    const be16 checksum = header_checksum(a, ring);
    if (&r->a != &a) put(r->a, a);
    put(r->checksum_a, checksum);
    put(r->checksum_b, checksum);
    put(r->b, r->a);
}

}  // namespace mkt
