// Load and validation of the EEPROM area against the journal's database checksum.
#include <cstdio>
#include <cstring>

#include "dbstart/db_startup.h"
#include "instrument/instrument.h"
#include "model/registry.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/write_record.h"

namespace {

constexpr u32 kLoadChunk = 64;
constexpr int kMaxLoads = 3;

NvolWriteRecord read_record(u8 copy) {
    NvolWriteRecord record{};
    if (const u8* bytes = nvol_devices().fram_n_byte_read(copy, NVOL_WRITE_RECORD_FRAM_OFFSET, sizeof record)) {
        std::memcpy(&record, bytes, sizeof record);
    }
    return record;
}

void hand_revisions(const NvolWriteRecord& record) {
    instrument_set_config_revision(static_cast<i32>(static_cast<u32>(record.config_revision)));
    instrument_set_security_revision(static_cast<i32>(static_cast<u32>(record.security_revision)));
}

// The secondary copy of the record is written only after the primary succeeded: when the copies
// differ a record store was cut short before its EEPROM write, and the secondary is the record the
// area was written under. It is taken (and written back over both copies) when the area matches it.
bool adopt_secondary_record(u8 sum) {
    const NvolWriteRecord secondary = read_record(FRAM_SECONDARY);
    NvolWriteRecord& record = nvol_write_record();
    if (secondary.db_checksum != sum || std::memcmp(&secondary, &record, sizeof record) == 0) return false;
    record = secondary;
    hand_revisions(record);
    std::printf("Write record taken from the secondary copy\n");
    store_write_record();
    return true;
}

// The journalled write the record names, performed again; a record whose offset or length cannot
// be a journalled write is not replayed.
void perform_last_write_again() {
    const NvolWriteRecord& record = nvol_write_record();
    const u32 offset = record.offset;
    if (record.length == 0 || record.length > 4 || offset > NV_MIRROR_BYTES - record.length) return;
    nvol_devices().eeprom_page_write(offset, record.data, record.length);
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
        const u8* bytes = nvol_devices().eeprom_n_byte_read(offset, length);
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
    if (!valid && repeated) valid = adopt_secondary_record(sum);

    const u8 stored = nvol_write_record().db_checksum;
    if (valid) {
        std::printf("Checksum valid: %d\n", stored);
    } else {
        std::printf("Checksum invalid - stored: %d, calculated: %d\n", stored, sum);
        if (!repeated) {
            std::printf("Consecutive loadings differ\n");
            return -1;
        }
        std::printf("Consecutive loadings are the same\n");
        perform_last_write_again();
        for (int load = 0; load < kMaxLoads && sum != stored; ++load) sum = nvol_load_eeprom_values();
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
