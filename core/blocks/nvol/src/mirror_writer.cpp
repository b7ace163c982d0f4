// The common writer: mirror, page checksum and commit.
#include <cstdint>
#include <cstring>

#include "model/registry.h"
#include "nvol/change_log.h"
#include "nvol/fram_locations.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "nvol_context.h"
#include "param/seams.h"

namespace {

// Carries a parameter change from the caller's bytes to the mirror and on to durable memory. The
// writer changes only bytes that differ, adjusts their page checksums and logs the old value for
// undoing. The commit then sends durable sources either to the parameter's FRAM slot or to the
// journalled EEPROM. The parameter database reaches this path through hooks, which touch no stored
// data until the layer accepts writes.
constexpr u8 kJournalMaxBytes = 4;

bool in_mirror(const u8* p) { return p >= g_nv_mirror && p < g_nv_mirror + NV_MIRROR_BYTES; }

bool ready() { return nvol::context().takes_parameter_writes.load(); }

// Before the layer is ready the value is only copied in RAM, with no checksum update, log entry or
// commit.
u8 commit_parameter_write(void*, u8* dest, const u8* bytes, u8 length, u8 source) {
    if (ready()) return nvol_write_m(length, bytes, dest, source);
    std::memmove(dest, bytes, length);
    return 0;
}
u8 store_intent(void*, const u8* bytes, u8 length) { return ready() ? nvol::store_edit_intent(bytes, length) : 1; }
u8 load_intent(void*, u8* bytes) { return ready() ? nvol::load_edit_intent(bytes) : 0; }

}  // namespace

u8 nvol_write_m(u8 size, const u8* source_bytes, u8* dest, u8 source) {
    if (size == 0 || source_bytes == nullptr || dest == nullptr) return 0;
    if (!in_mirror(dest)) {
        std::memmove(dest, source_bytes, size);
        return 0;
    }
    // Every writer holds the semaphore, so no page-checksum update is lost between tasks.
    ParamDbLock lock;
    NvolContext& ctx = nvol::context();
    const u32 offset = static_cast<u32>(dest - g_nv_mirror);
    // A value never straddles the mirror's end; bytes beyond it are not the mirror's to write.
    const u8 n = static_cast<u8>(offset + size <= NV_MIRROR_BYTES ? size : NV_MIRROR_BYTES - offset);
    u8 before[UINT8_MAX];
    std::memcpy(before, dest, n);
    bool changed = false;
    for (u8 k = 0; k < n; ++k) {
        const u8 old_byte = dest[k];
        const u8 new_byte = source_bytes[k];
        if (old_byte == new_byte) continue;
        changed = true;
        u8& page = ctx.nvol_csum[(offset + k) / NVOL_PAGE_BYTES];
        // The page sum adds complements, so the old one is swapped for the new without rereading
        // the page. Changing 0x01 to 0x03 takes off 0xFE and adds 0xFC, lowering the sum by 2
        // modulo 256.
        page = static_cast<u8>(page - static_cast<u8>(~old_byte) + static_cast<u8>(~new_byte));
        dest[k] = new_byte;
    }
    if (!changed) return 0;
    nvol::note_change();
    nvol::ChangeLog::noteValue(dest, before, dest, n, source);
    // In a cold start the mirror and checksums are already updated here, but nothing is committed.
    if (s_cold_start.load() != 0) return 0;
    // Of a float with its status only the float is made durable.
    return nvol_commit_write(n == 5 ? 4 : n, dest, source);
}

u8 nvol_commit_write(u8 size, u8* dest, u8 source) {
    if (!nvol::source_is_durable(source)) return 0;
    // A runtime parameter is saved as its whole slot and never enters the EEPROM journal.
    if (const RuntimeSlot* slot = nvol_find_runtime_entry(dest)) return nvol::write_runtime_slot(*slot);
    u8 failed = 0;
    for (u8 k = 0; k < size; k = static_cast<u8>(k + kJournalMaxBytes)) {
        const u8 chunk = static_cast<u8>(size - k < kJournalMaxBytes ? size - k : kJournalMaxBytes);
        // A failed chunk does not stop the later ones, but the result still reports it.
        failed |= nvol_journalled_eeprom_write(chunk, dest + k);
    }
    return failed;
}

namespace {
// Counted per task, so comparing the count before and after a request ignores other tasks' writes.
thread_local u32 t_changes = 0;
}

u32 nvol::changes_by_this_task() { return t_changes; }
void nvol::note_change() { ++t_changes; }

void nvol::fill_param_hooks(ParamHooks& hooks) {
    hooks.nv_commit = commit_parameter_write;
    hooks.nv_intent_store = store_intent;
    hooks.nv_intent_load = load_intent;
}
