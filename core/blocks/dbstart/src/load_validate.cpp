// Load and validation of the EEPROM area against the journal's database checksum.
#include <cstdio>
#include <cstring>

#include "dbstart/db_startup.h"
#include "instrument_port.h"
#include "model/registry.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/write_record.h"

namespace {

constexpr u32 kLoadChunk = 64;
constexpr int kMaxLoads = 3;

// One stored copy of the record: its 18 bytes and whether its seal matches them.
struct StoredRecord {
    NvolWriteRecord record{};
    bool sealed = false;
    u8 bytes[NVOL_SEALED_RECORD_BYTES] = {};
};

StoredRecord read_stored(u8 copy) {
    StoredRecord stored;
    if (const u8* bytes = nvol::devices().fram_n_byte_read(copy, NVOL_WRITE_RECORD_FRAM_OFFSET, sizeof stored.bytes)) {
        std::memcpy(stored.bytes, bytes, sizeof stored.bytes);
        std::memcpy(&stored.record, bytes, sizeof stored.record);
        stored.sealed = load_be<u16>(bytes + NVOL_WRITE_RECORD_SEAL_OFFSET) == nvol::write_record_seal(stored.record);
    }
    return stored;
}

NvolWriteRecord read_record(u8 copy) { return read_stored(copy).record; }

void hand_revisions(const NvolWriteRecord& record) {
    dbstart_instrument::set_revisions(static_cast<u32>(record.config_revision),
                                      static_cast<u32>(record.security_revision));
}

bool plausible(const NvolWriteRecord& record) {
    return record.length <= 4 && static_cast<u32>(record.offset) <= NV_MIRROR_BYTES - record.length;
}

// True when the EEPROM area holds the bytes of the record's write (a record of no write: true).
bool write_present(const NvolWriteRecord& record) {
    if (record.length == 0) return true;
    const u8* bytes = nvol::devices().eeprom_n_byte_read(record.offset, record.length);
    return bytes != nullptr && std::memcmp(bytes, record.data, record.length) == 0;
}

// The area's sum once the record's write is in it.
u8 sum_with_write(const NvolWriteRecord& record, u8 sum) {
    const u8* bytes = nvol::devices().eeprom_n_byte_read(record.offset, record.length);
    for (u8 k = 0; bytes != nullptr && k < record.length; ++k) sum = static_cast<u8>(sum - bytes[k] + record.data[k]);
    return sum;
}

void adopt(const NvolWriteRecord& chosen, const char* message) {
    nvol_write_record() = chosen;
    hand_revisions(chosen);
    std::printf("%s", message);
    store_write_record();
}

// The secondary copy is written only after the primary succeeded, and the EEPROM write only after
// both: copies that differ mean a record store was cut short and the area holds the state before
// that write. A sealed primary is whole: it is kept and its write performed below (the state
// after). Else a sealed secondary is the record the area was written under (the state before).
// Records without seals are told apart by the area itself. Both copies are then made equal, so
// that a later cut never finds two half records.
void settle_record_copies() {
    const StoredRecord primary = read_stored(FRAM_PRIMARY);
    const StoredRecord secondary = read_stored(FRAM_SECONDARY);
    if (std::memcmp(primary.bytes, secondary.bytes, sizeof primary.bytes) == 0) return;
    if (primary.sealed) {
        adopt(primary.record, "Write record completed from the primary copy\n");
        return;
    }
    if (secondary.sealed) {
        adopt(secondary.record, "Write record taken from the secondary copy\n");
        return;
    }
    const u8 sum = nvol_load_eeprom_values();
    const NvolWriteRecord& p = primary.record;
    const NvolWriteRecord& s = secondary.record;
    if (plausible(p) && p.length > 0 && !write_present(p) && sum_with_write(p, sum) == p.db_checksum) {
        adopt(p, "Write record completed from the primary copy\n");
    } else if (plausible(s) && write_present(s) && s.db_checksum == sum) {
        adopt(s, "Write record taken from the secondary copy\n");
    }
}

// The journalled write the record names, performed again; a record whose offset or length cannot
// be a journalled write is not replayed.
void perform_last_write_again() {
    const NvolWriteRecord& record = nvol_write_record();
    if (record.length == 0 || !plausible(record)) return;
    nvol::devices().eeprom_page_write(record.offset, record.data, record.length);
}

// Reloads up to three times until the sum matches the stored one.
u8 reload_until(u8 stored) {
    u8 sum = nvol_load_eeprom_values();
    for (int load = 1; load < kMaxLoads && sum != stored; ++load) sum = nvol_load_eeprom_values();
    return sum;
}

}  // namespace

void nvol_retrieve_write_record() {
    nvol_write_record() = read_record(FRAM_PRIMARY);
    hand_revisions(nvol_write_record());
}

u8 nvol_load_eeprom_values() {
    u8 sum = 0xA5;
    for (u32 offset = 0; offset < NV_MIRROR_BYTES; offset += kLoadChunk) {
        const u32 length = NV_MIRROR_BYTES - offset < kLoadChunk ? NV_MIRROR_BYTES - offset : kLoadChunk;
        const u8* bytes = nvol::devices().eeprom_n_byte_read(offset, length);
        if (bytes == nullptr) continue;
        std::memcpy(g_nv_mirror + offset, bytes, length);
        for (u32 k = 0; k < length; ++k) sum = static_cast<u8>(sum + bytes[k]);
    }
    return sum;
}

int nvol_load_and_validate_eeprom_values() {
    nvol_invalid_pa.store(0);
    nvol_write_record().db_checksum = 0;
    std::printf("Loading eeprom database\n");

    settle_record_copies();
    u8 sum = 0;
    bool valid = false;
    bool repeated = false;
    for (int load = 0; load < kMaxLoads && !valid && !repeated; ++load) {
        nvol_retrieve_write_record();
        const u8 previous = sum;
        sum = nvol_load_eeprom_values();
        valid = sum == nvol_write_record().db_checksum;
        repeated = !valid && load > 0 && sum == previous;
    }

    const u8 stored = nvol_write_record().db_checksum;
    if (valid) {
        std::printf("Checksum valid: %d\n", stored);
        // The 8-bit sum misses some torn writes (0x7F00FF01 over 0 cut after two bytes keeps it):
        // the journalled write is compared byte for byte as well.
        if (!write_present(nvol_write_record()) && plausible(nvol_write_record())) {
            std::printf("Last write incomplete - performing it again\n");
            perform_last_write_again();
            sum = reload_until(stored);
            if (sum != stored) {
                std::printf("Checksum still invalid - stored: %d, calculated: %d\n", stored, sum);
                return -1;
            }
        }
    } else {
        std::printf("Checksum invalid - stored: %d, calculated: %d\n", stored, sum);
        if (!repeated) {
            std::printf("Consecutive loadings differ\n");
            return -1;
        }
        std::printf("Consecutive loadings are the same\n");
        perform_last_write_again();
        sum = reload_until(stored);
        if (sum != stored) {
            std::printf("Checksum still invalid - stored: %d, calculated: %d\n", stored, sum);
            return -1;
        }
        std::printf("Checksum now ok after performing last write again\n");
    }

    std::printf("Loading runtime database\n");
    for (int attempt = 0; attempt < kMaxLoads; ++attempt) {
        if (nvol_load_runtime_params() == 0) return 0;
    }
    return -1;
}
