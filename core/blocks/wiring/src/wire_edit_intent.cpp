// The intent record of wire-table shifts and the finishing of an interrupted one.
#include "wire_edit_intent.h"

#include <cstdio>

#include "base/be.h"
#include "base/crc.h"
#include "model/data_types.h"
#include "param/seams.h"

namespace {

constexpr u8 kTag = 'W';
constexpr u8 kIntentBytes = 20;  // tag, kind, slot, source, destination, CRC before, CRC after
static_assert(kIntentBytes <= NV_INTENT_BYTES);
constexpr WireSlot kEmpty{CISP_NONE, CISP_NONE};

struct Intent {
    WireEditKind kind;
    u16 slot;
    WireSlot wire;
    u32 crc_before;
    u32 crc_after;
};

// CRC-32 of the 1000 slots as stored (big-endian source, then destination) of a table given slot
// by slot.
template <class Table>
u32 table_crc(const Table& table) {
    u32 c = 0xFFFFFFFFu;
    for (u16 k = 0; k < WIRE_SLOTS; ++k) {
        const WireSlot w = table(k);
        u8 bytes[8];
        store_be<u32>(bytes, w.src);
        store_be<u32>(bytes + 4, w.dst);
        c = crc::crc32_update(c, bytes, sizeof bytes);
    }
    return ~c;
}

const auto live = [](u16 k) { return wire_slot(k); };

// The table with the slot removed and the later slots moved up (what deleting it leaves).
template <class Table>
auto without(const Table& table, u16 slot) {
    return [&table, slot](u16 k) { return k < slot ? table(k) : k + 1 < WIRE_SLOTS ? table(k + 1) : kEmpty; };
}

// The table with wire inserted at the slot and the later slots moved down (the last one drops).
template <class Table>
auto with(const Table& table, u16 slot, WireSlot wire) {
    return [&table, slot, wire](u16 k) { return k < slot ? table(k) : k == slot ? wire : table(k - 1); };
}

u32 crc_after_edit(WireEditKind kind, u16 slot, WireSlot wire) {
    if (kind == WireEditKind::Add) return table_crc(with(live, slot, wire));
    return table_crc(without(live, slot));
}

bool load_intent(Intent* intent) {
    u8 bytes[NV_INTENT_BYTES];
    if (nv_intent_load(bytes) != kIntentBytes || bytes[0] != kTag) return false;
    const u8 kind = bytes[1];
    if (kind != static_cast<u8>(WireEditKind::Add) && kind != static_cast<u8>(WireEditKind::Delete)) return false;
    intent->kind = static_cast<WireEditKind>(kind);
    intent->slot = load_be<u16>(bytes + 2);
    intent->wire = {load_be<u32>(bytes + 4), load_be<u32>(bytes + 8)};
    intent->crc_before = load_be<u32>(bytes + 12);
    intent->crc_after = load_be<u32>(bytes + 16);
    return intent->slot < WIRE_SLOTS;
}

// Rewrites the live table into target in the edit's own order (an insertion from the end, a
// deletion from the slot on), so that a cut during this is again an interrupted state of the edit.
template <class Table>
void finish(WireEditKind kind, const Table& target) {
    if (kind == WireEditKind::Add) {
        for (u16 k = WIRE_SLOTS; k-- > 0;) {
            const WireSlot w = target(k);
            write_wire_slot(k, w.src, w.dst, WS_ENGINE);
        }
    } else {
        for (u16 k = 0; k < WIRE_SLOTS; ++k) {
            const WireSlot w = target(k);
            write_wire_slot(k, w.src, w.dst, WS_ENGINE);
        }
    }
}

}  // namespace

bool begin_wire_edit(WireEditKind kind, u16 slot, WireSlot wire) {
    u8 bytes[kIntentBytes];
    bytes[0] = kTag;
    bytes[1] = static_cast<u8>(kind);
    store_be<u16>(bytes + 2, slot);
    store_be<u32>(bytes + 4, wire.src);
    store_be<u32>(bytes + 8, wire.dst);
    store_be<u32>(bytes + 12, table_crc(live));
    store_be<u32>(bytes + 16, crc_after_edit(kind, slot, wire));
    return nv_intent_store(bytes, kIntentBytes) == 0;
}

void end_wire_edit() { nv_intent_store(nullptr, 0); }

void drop_wire_edit() {
    u8 bytes[NV_INTENT_BYTES];
    if (nv_intent_load(bytes) != 0) end_wire_edit();
}

bool recover_wire_edit() {
    Intent intent{};
    if (!load_intent(&intent)) {
        drop_wire_edit();
        return false;
    }
    const u32 now = table_crc(live);
    bool rewritten = false;
    if (now != intent.crc_before && now != intent.crc_after) {
        // An interrupted shift is the finished table with one slot doubled or half written (its
        // destination that of a neighbour) where the cut came: dropping that slot and making the
        // edit again gives the finished table. Removing either of two equal slots gives the same.
        for (u16 q = intent.slot; q < WIRE_SLOTS && !rewritten; ++q) {
            const WireSlot here = wire_slot(q);
            const bool after_equal = q > intent.slot && wire_slot(q - 1) == here;
            const bool shares_dst =
                (q > 0 && wire_slot(q - 1).dst == here.dst) || (q + 1 < WIRE_SLOTS && wire_slot(q + 1).dst == here.dst);
            if (after_equal || !(q == intent.slot || q + 1 == WIRE_SLOTS || shares_dst)) continue;
            const auto rest = without(live, q);
            if (intent.kind == WireEditKind::Add) {
                const auto candidate = with(rest, intent.slot, intent.wire);
                if (table_crc(candidate) != intent.crc_after) continue;
                // The candidate reads the live table: snapshot-free only in the edit's own order.
                finish(intent.kind, candidate);
            } else {
                if (table_crc(rest) != intent.crc_after) continue;
                finish(intent.kind, rest);
            }
            rewritten = true;
        }
        if (rewritten) std::printf("Wire table edit interrupted by a power failure - completed\n");
    }
    end_wire_edit();
    return rewritten;
}
