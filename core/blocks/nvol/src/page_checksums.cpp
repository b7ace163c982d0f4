// Page checksums of the mirror: generated after loading, kept current by every writer and
// re-verified in the background.
#include "model/registry.h"
#include "nvol_context.h"

static_assert((NV_MIRROR_BYTES + NVOL_PAGE_BYTES - 1) / NVOL_PAGE_BYTES == NVOL_PAGE_COUNT);

namespace {

u8 page_sum(u32 page) {
    const u32 first = page * NVOL_PAGE_BYTES;
    const u32 last = first + NVOL_PAGE_BYTES <= NV_MIRROR_BYTES ? first + NVOL_PAGE_BYTES - 1 : NV_MIRROR_BYTES - 1;
    return nvol_calculate_checksums(first, last);
}

}  // namespace

u8 nvol_calculate_checksums(u32 first, u32 last) {
    u8 sum = 0xA5;
    if (last >= NV_MIRROR_BYTES) last = NV_MIRROR_BYTES - 1;
    for (u32 k = first; k <= last; ++k) sum = static_cast<u8>(sum + static_cast<u8>(~g_nv_mirror[k]));
    return sum;
}

bool nvol_allocate_memory() {
    nvol::context().nvol_csum.fill(0);
    nvol::context().takes_parameter_writes.store(true);
    return true;
}

void nvol_generate_checksums() {
    ParamDbLock lock;
    NvolContext& ctx = nvol::context();
    for (u32 page = 0; page < NVOL_PAGE_COUNT; ++page) ctx.nvol_csum[page] = page_sum(page);
    ctx.eeprom_used = NV_MIRROR_BYTES;
}

void nvol_verify_checksums() {
    // Under the semaphore, as the mode's writers (parameter writes, the engine) hold it.
    ParamDbLock lock;
    // Blocks are being reconfigured: their writes are checked once configuration is left.
    if (inConfigMode()) return;
    NvolContext& ctx = nvol::context();
    const u32 page = ctx.verify_cursor;
    if (page_sum(page) != ctx.nvol_csum[page]) nvol_invalid_section.store(1);
    ctx.verify_cursor = page + 1 < NVOL_PAGE_COUNT ? page + 1 : 0;
}

void nvol_verify_all_checksums() {
    for (u32 k = 0; k < NVOL_PAGE_COUNT; ++k) nvol_verify_checksums();
    if (nvol_invalid_section.load() == 0) nvol_csums_generated.store(1);
}

u8 nvol::page_checksum(u32 page) { return page < NVOL_PAGE_COUNT ? nvol::context().nvol_csum[page] : 0; }

u32 nvol::eeprom_used() { return nvol::context().eeprom_used; }
