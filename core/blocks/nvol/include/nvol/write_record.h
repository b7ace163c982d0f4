#pragma once
// The journal of EEPROM writes: one 18-byte record kept in RAM and saved at FRAM offset 0 (both
// copies) before every journalled EEPROM write, so that start-up can tell an interrupted write
// from a damaged database and perform it again.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"

struct NvolWriteRecord {
    be32 config_revision;
    be32 security_revision;
    be32 offset;     // mirror offset (= EEPROM offset) of the last journalled write
    u8 length;       // 1..4
    u8 data[4];      // the bytes written (the first length are meaningful)
    u8 db_checksum;  // 0xA5 plus the plain sum of the used EEPROM area, modulo 256
};
static_assert(sizeof(NvolWriteRecord) == 18);
static_assert(offsetof(NvolWriteRecord, security_revision) == 4);
static_assert(offsetof(NvolWriteRecord, offset) == 8);
static_assert(offsetof(NvolWriteRecord, length) == 12);
static_assert(offsetof(NvolWriteRecord, data) == 13);
static_assert(offsetof(NvolWriteRecord, db_checksum) == 17);

constexpr u32 NVOL_WRITE_RECORD_FRAM_OFFSET = 0;

// Seal of a stored record: CRC-16 (CCITT, initial 0xFFFF) of its 18 bytes, big-endian at FRAM
// offsets 18..19 of each copy (bytes no other record uses), written in the same FRAM write. It
// tells a whole copy from one a power cut tore. Records stored before the seal existed carry
// none; their copies are whole when they are equal.
constexpr u32 NVOL_WRITE_RECORD_SEAL_OFFSET = 18;
constexpr u32 NVOL_SEALED_RECORD_BYTES = sizeof(NvolWriteRecord) + 2;
namespace nvol {
u16 write_record_seal(const NvolWriteRecord& record);
}  // namespace nvol

// The write in hand: mirror offset, length and the new bytes.
struct NvolImmediateWriteRecord {
    u32 offset;
    u8 length;
    u8 data[4];
};

// The record in RAM (start-up fills it from FRAM or builds a fresh one).
NvolWriteRecord& nvol_write_record();

// Fills the record for a journalled write: offset and length, the revision rules, the new bytes
// and the database checksum. 1 (record's data left unfinished) when two reads of an old EEPROM
// byte disagree, else 0.
u8 update_write_record(const NvolImmediateWriteRecord& write);
// Saves the record and its seal at FRAM offset 0 (both copies); a failure sets nvol_invalid_pa.
// 0 or 1.
u8 store_write_record();
// Journalled EEPROM write of length (1..4) mirror bytes at dest. Any failed step sets
// nvol_invalid_pa. Returns 0, or 1 on failure.
u8 nvol_journalled_eeprom_write(u8 length, const u8* dest);
