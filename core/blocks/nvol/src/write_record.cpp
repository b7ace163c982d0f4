// The journalled EEPROM write and its record.
#include "nvol/write_record.h"

#include <cstring>

#include "base/crc.h"
#include "model/registry.h"
#include "nvol/nvol_devices.h"
#include "nvol/nvol_hooks.h"
#include "nvol_context.h"

namespace {

// The revision rules of one journalled write into rec.
void apply_revision_rules(NvolWriteRecord& rec, const u8* address) {
    const NvolHooks& h = nvol::hooks();
    if (nvol_security_parameter(address)) {
        const bool ignored =
            h.instrument_ignored_security_parameter != nullptr && h.instrument_ignored_security_parameter(address);
        if (!ignored) {
            rec.security_revision = rec.security_revision + 1;
            if (h.instrument_set_security_revision != nullptr)
                h.instrument_set_security_revision(rec.security_revision);
        }
        return;
    }
    // One step per stay in configuration mode: the block's copy catches up only when it is left.
    const u32 block_revision = h.instrument_get_config_revision != nullptr ? h.instrument_get_config_revision() : 0;
    if (inConfigMode() && block_revision == rec.config_revision) rec.config_revision = rec.config_revision + 1;
}

}  // namespace

NvolWriteRecord& nvol_write_record() { return nvol::context().record; }

u8 update_write_record(const NvolImmediateWriteRecord& write) {
    if (write.length == 0 || write.length > 4) return 1;
    // Worked on a copy: a failed read leaves the record and the revisions as they were.
    NvolWriteRecord rec = nvol::context().record;
    rec.offset = write.offset;
    rec.length = write.length;
    const NvolDevices& dev = nvol::devices();
    for (u8 k = 0; k < write.length; ++k) {
        const u8* first = dev.eeprom_n_byte_read(write.offset + k, 1);
        const u8 a = first != nullptr ? *first : 0;
        const u8* second = dev.eeprom_n_byte_read(write.offset + k, 1);
        if (first == nullptr || second == nullptr || a != *second) return 1;
        rec.db_checksum = static_cast<u8>(rec.db_checksum - a + write.data[k]);
        rec.data[k] = write.data[k];
    }
    apply_revision_rules(rec, g_nv_mirror + write.offset);
    nvol::context().record = rec;
    return 0;
}

u16 nvol::write_record_seal(const NvolWriteRecord& record) {
    return crc::crc16_ccitt_update(crc::kCrc16CcittInit, &record, sizeof record);
}

u8 store_write_record() {
    const NvolWriteRecord& rec = nvol::context().record;
    u8 sealed[NVOL_SEALED_RECORD_BYTES];
    std::memcpy(sealed, &rec, sizeof rec);
    store_be<u16>(sealed + NVOL_WRITE_RECORD_SEAL_OFFSET, nvol::write_record_seal(rec));
    if (nvol::devices().fram_n_byte_write(NVOL_WRITE_RECORD_FRAM_OFFSET, sealed, sizeof sealed) != 0) {
        nvol_invalid_pa.store(1);
        return 1;
    }
    return 0;
}

u8 nvol_journalled_eeprom_write(u8 length, const u8* dest) {
    if (length == 0 || length > 4 || dest < g_nv_mirror || dest + length > g_nv_mirror + NV_MIRROR_BYTES) return 1;
    ParamDbLock lock;
    NvolImmediateWriteRecord write{static_cast<u32>(dest - g_nv_mirror), length, {}};
    for (u8 k = 0; k < length; ++k) write.data[k] = dest[k];
    if (update_write_record(write) != 0) {
        nvol_invalid_pa.store(1);
        return 1;
    }
    u8 failed = store_write_record();
    // A failed EEPROM write is reported at once rather than left for the next start to find.
    if (nvol::devices().eeprom_page_write(write.offset, write.data, length) != 0) {
        nvol_invalid_pa.store(1);
        failed = 1;
    }
    return failed;
}
