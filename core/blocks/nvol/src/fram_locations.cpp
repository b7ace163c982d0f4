// Database revision, start-up flag and process byte in FRAM.
#include "nvol/fram_locations.h"

#include <cstring>
#include <initializer_list>

#include "base/be.h"
#include "base/crc.h"
#include "nvmem/fram.h"
#include "nvol/write_record.h"
#include "param/seams.h"

#include "nvol/nvol_devices.h"
#include "nvol/nvol_hooks.h"

namespace {

// Stores small records at fixed FRAM places through the installed device routines, and answers 0
// for success or 1 for failure. The revision, start-up flag and process byte share a helper that
// refuses null and serves the watchdog first. The edit intent carries its length and a CRC, so
// loading can tell a whole copy from a damaged one. A requested process byte is stored later, when
// the storage task's iteration polls for it.
u8 store_after_pat(u32 offset, const u8* bytes, u32 length) {
    if (bytes == nullptr) return 1;
    if (nvol::hooks().watchdog_power_pat != nullptr) nvol::hooks().watchdog_power_pat();
    return nvol::devices().fram_n_byte_write(offset, bytes, length) == 0 ? 0 : 1;
}

// The seal of a stored edit intent: its length byte and intent bytes.
u16 intent_seal(const u8* stored) { return crc::crc16_ccitt_update(crc::kCrc16CcittInit, stored, 1 + NV_INTENT_BYTES); }

}  // namespace

u8 nvol_store_db_rev_in_fram(const u16* revision) {
    if (revision == nullptr) return 1;
    u8 bytes[2];
    store_be(bytes, *revision);
    return store_after_pat(NVOL_FRAM_DB_REVISION, bytes, 2);
}

u8 nvol_store_db_startup_flag_in_fram(const u8* flag) { return store_after_pat(NVOL_FRAM_STARTUP_FLAG, flag, 1); }

u8 nvol_store_process_byte_in_fram(const u8* value) { return store_after_pat(NVOL_FRAM_PROCESS_BYTE, value, 1); }

u8 nvol::store_edit_intent(const u8* bytes, u8 length) {
    if (length > NV_INTENT_BYTES || (bytes == nullptr && length > 0)) return 1;
    // Zeroed because the seal covers the full intent area, including the bytes a shorter intent
    // leaves unused.
    u8 stored[NVOL_EDIT_INTENT_STORED_BYTES] = {};
    stored[0] = length;
    if (length > 0) std::memcpy(stored + 1, bytes, length);
    store_be<u16>(stored + 1 + NV_INTENT_BYTES, intent_seal(stored));
    return nvol::devices().fram_n_byte_write(NVOL_FRAM_EDIT_INTENT, stored, sizeof stored) == 0 ? 0 : 1;
}

u8 nvol::load_edit_intent(u8* bytes) {
    // The secondary copy is tried only when the primary cannot be read, has an impossible length
    // or fails its seal.
    for (const u8 copy : {FRAM_PRIMARY, FRAM_SECONDARY}) {
        const u8* stored = nvol::devices().fram_n_byte_read(copy, NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
        // This bound also limits the copy below, so the caller's buffer must hold NV_INTENT_BYTES.
        if (stored == nullptr || stored[0] > NV_INTENT_BYTES) continue;
        if (load_be<u16>(stored + 1 + NV_INTENT_BYTES) != intent_seal(stored)) continue;
        std::memcpy(bytes, stored + 1, stored[0]);
        return stored[0];
    }
    // An intent stored with length 0 gives the same answer as no valid copy.
    return 0;
}

void nvol_process_byte_write_pending() {
    const NvolHooks& h = nvol::hooks();
    if (h.instrument_is_process_byte_write_req == nullptr || h.instrument_get_process_byte == nullptr ||
        h.instrument_set_process_byte_write_req_flag == nullptr || !h.instrument_is_process_byte_write_req()) {
        return;
    }
    const u8 value = h.instrument_get_process_byte();
    if (nvol::devices().fram_n_byte_write(NVOL_FRAM_PROCESS_BYTE, &value, 1) != 0) return;  // kept for the next try
    // A byte set meanwhile keeps its request and is stored by the next iteration.
    if (h.instrument_get_process_byte() == value) h.instrument_set_process_byte_write_req_flag(0);
}
