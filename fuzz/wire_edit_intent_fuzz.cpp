// The intent record of a wire-table shift as the FRAM holds it (length, record, CRC-16, two
// copies), read by the wiring's start-up. The first byte chooses the form of the rest:
//   raw:    the 27 stored bytes of each copy as given, then the slots of the live table;
//   sealed: a length and record sealed as the store seals them, then the live table;
//   edit:   a table before an edit, the edit (kind, slot, wire) and where it was cut, so that the
//           record agrees with the tables and the finishing paths run.
// Whatever the record holds, the start-up must end with no record left behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/be.h"
#include "base/crc.h"
#include "model/data_types.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol_devices.h"
#include "param/seams.h"
#include "testsupport/param_hooks.h"
#include "testsupport/wire_fixture.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

constexpr u32 kFramSize = 32768;
u8 g_fram[2][kFramSize];

int fram_write(u32 offset, const void* source, u32 length) {
    if (offset > kFramSize || length > kFramSize - offset) return 1;
    for (u8* copy : {g_fram[0], g_fram[1]}) std::memcpy(copy + offset, source, length);
    return 0;
}

const u8* fram_read(u8 copy, u32 offset, u32 length) {
    if (copy > 1 || offset > kFramSize || length > kFramSize - offset) return nullptr;
    return g_fram[copy] + offset;
}

void install() {
    NvolDevices devices = nvol::default_devices();
    devices.fram_n_byte_write = fram_write;
    devices.fram_n_byte_read = fram_read;
    nvol::set_devices(devices);
    ParamHooks hooks = testsupport::param_hooks();
    hooks.nv_intent_store = [](void*, const u8* bytes, u8 length) { return nvol::store_edit_intent(bytes, length); };
    hooks.nv_intent_load = [](void*, u8* bytes) { return nvol::load_edit_intent(bytes); };
    testsupport::set_param_hooks(hooks);
}

// Reads a slot from the input, or an empty slot past its end.
WireSlot take_slot(const std::uint8_t*& p, const std::uint8_t* end) {
    if (end - p < 8) {
        p = end;
        return {CISP_NONE, CISP_NONE};
    }
    const WireSlot w{load_be<u32>(p), load_be<u32>(p + 4)};
    p += 8;
    return w;
}

using Table = std::vector<WireSlot>;

u32 table_crc(const Table& t) {
    u32 c = 0xFFFFFFFFu;
    for (const WireSlot& w : t) {
        u8 bytes[8];
        store_be<u32>(bytes, w.src);
        store_be<u32>(bytes + 4, w.dst);
        c = crc::crc32_update(c, bytes, sizeof bytes);
    }
    return ~c;
}

void store_table(const Table& t) {
    for (u16 k = 0; k < WIRE_SLOTS; ++k) write_wire_slot(k, t[k].src, t[k].dst, WS_ENGINE);
}

// The record of an edit of before, and the live table cut after `done` of its slot rewrites.
void planned_edit(const std::uint8_t* p, const std::uint8_t* end) {
    if (end - p < 13) return;
    const u8 kind = (p[0] & 1) != 0 ? 1 : 2;
    const u16 slot = static_cast<u16>(load_be<u16>(p + 1) % WIRE_SLOTS);
    const u16 done = static_cast<u16>(load_be<u16>(p + 3) % (WIRE_SLOTS + 1));
    const WireSlot wire{load_be<u32>(p + 5), load_be<u32>(p + 9)};
    p += 13;
    Table before(WIRE_SLOTS);
    for (WireSlot& w : before) w = take_slot(p, end);
    Table after = before;
    if (kind == 1) {
        after.insert(after.begin() + slot, wire);
        after.pop_back();
    } else {
        after.erase(after.begin() + slot);
        after.push_back({CISP_NONE, CISP_NONE});
    }
    // An insertion rewrites from the end down, a deletion from the slot up.
    Table live = before;
    for (u16 n = 0; n < done; ++n) {
        const u16 k = kind == 1 ? static_cast<u16>(WIRE_SLOTS - 1 - n)
                                : static_cast<u16>(std::min<u32>(slot + n, WIRE_SLOTS - 1));
        live[k] = after[k];
    }
    u8 record[20];
    record[0] = 'W';
    record[1] = kind;
    store_be<u16>(record + 2, slot);
    store_be<u32>(record + 4, wire.src);
    store_be<u32>(record + 8, wire.dst);
    store_be<u32>(record + 12, table_crc(before));
    store_be<u32>(record + 16, table_crc(after));
    store_table(live);
    nvol::store_edit_intent(record, sizeof record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the start-up reports every edit it finishes
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = (install(), true);
    (void)installed;
    if (size < 1) return 0;
    fixture::reset();
    wiring::set_wiring_state(WIRING_VALID);
    const std::uint8_t* p = data + 1;
    const std::uint8_t* end = data + size;
    std::memset(g_fram, 0, sizeof g_fram);
    if (data[0] % 3 == 2) {
        planned_edit(p, end);
    } else {
        Table live(WIRE_SLOTS);
        if (data[0] % 3 == 0) {
            for (u8* copy : {g_fram[0], g_fram[1]}) {
                const std::size_t n =
                    std::min<std::size_t>(NVOL_EDIT_INTENT_STORED_BYTES, static_cast<std::size_t>(end - p));
                std::memcpy(copy + NVOL_FRAM_EDIT_INTENT, p, n);
                p += n;
            }
        } else {
            u8 record[NV_INTENT_BYTES] = {};
            const u8 length = p < end ? *p++ : 0;
            const std::size_t n = std::min<std::size_t>(sizeof record, static_cast<std::size_t>(end - p));
            std::memcpy(record, p, n);
            p += n;
            nvol::store_edit_intent(record, length);
        }
        for (WireSlot& w : live) w = take_slot(p, end);
        store_table(live);
    }
    wiring::reset_wiring();
    u8 left[NV_INTENT_BYTES];
    if (nvol::load_edit_intent(left) != 0) __builtin_trap();  // the record outlived the start-up
    return 0;
}
