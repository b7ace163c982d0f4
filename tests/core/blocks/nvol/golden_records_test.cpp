// Golden bytes of what the storage layer keeps in the battery-backed memory: the journal's write
// record (with its seal, in both FRAM copies) and the EEPROM bytes it journals, the places and
// bytes of the runtime slots, the NV areas of the block classes in the EEPROM image and the intent
// record of edits made of several writes. The fixtures are then read back as a restart reads them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvol/fram_locations.h"
#include "nvol_fixture.h"
#include "param/seams.h"
#include "testsupport/build_paths.h"
#include "testsupport/golden.h"

namespace nvoltest {
namespace {

namespace golden = testsupport::golden;
const std::filesystem::path kGolden = QM_GOLDEN_DIR;

class GoldenRecords : public NvolFixture {
protected:
    static void append(std::vector<u8>* out, const std::vector<u8>& from, u32 offset, u32 length) {
        out->insert(out->end(), from.begin() + offset, from.begin() + offset + length);
    }
    static void clobber(std::vector<u8>* to, u32 offset, u32 length) {
        std::fill(to->begin() + offset, to->begin() + offset + length, 0xEE);
    }
    static void restore(std::vector<u8>* to, const std::vector<u8>& golden, std::size_t* at, u32 offset, u32 length) {
        ASSERT_LE(*at + length, golden.size());
        std::copy(golden.begin() + static_cast<std::ptrdiff_t>(*at),
                  golden.begin() + static_cast<std::ptrdiff_t>(*at + length), to->begin() + offset);
        *at += length;
    }
};

// Three journalled writes in configuration: 4 bytes of a plain field (0x7F00FF01, whose torn
// halves keep the 8-bit sum), 2 bytes of a security field and 1 byte; the record then journals the
// last. Fixture: record of the primary copy (20 bytes), of the secondary, then the EEPROM bytes.
TEST_F(GoldenRecords, JournalledWritesAndTheirRecord) {
    instrument().mode = 2;
    nvol_write_uint32_m(0x7F00FF01u, mirror(kPlainField), 2);
    nvol_write_uint16_m(0xA1B2, mirror(kSecurityFirst), 2);
    nvol_write_uint8_m(0x42, mirror(kPlainField + 8), 2);
    fakenv::Memories& m = fakenv::memories();
    std::vector<u8> bytes;
    append(&bytes, m.fram[0], NVOL_WRITE_RECORD_FRAM_OFFSET, NVOL_SEALED_RECORD_BYTES);
    append(&bytes, m.fram[1], NVOL_WRITE_RECORD_FRAM_OFFSET, NVOL_SEALED_RECORD_BYTES);
    append(&bytes, m.eeprom, kPlainField, 4);
    append(&bytes, m.eeprom, kSecurityFirst, 2);
    append(&bytes, m.eeprom, kPlainField + 8, 1);
    ASSERT_TRUE(golden::matches(kGolden / "journal.hex", bytes));

    // The fixture's bytes, put back over other bytes, load as the values and record written.
    clobber(&m.fram[0], NVOL_WRITE_RECORD_FRAM_OFFSET, NVOL_SEALED_RECORD_BYTES);
    clobber(&m.fram[1], NVOL_WRITE_RECORD_FRAM_OFFSET, NVOL_SEALED_RECORD_BYTES);
    clobber(&m.eeprom, kPlainField, 16);
    clobber(&m.eeprom, kSecurityFirst, 2);
    const std::vector<u8> g = golden::read(kGolden / "journal.hex");
    std::size_t at = 0;
    restore(&m.fram[0], g, &at, NVOL_WRITE_RECORD_FRAM_OFFSET, NVOL_SEALED_RECORD_BYTES);
    restore(&m.fram[1], g, &at, NVOL_WRITE_RECORD_FRAM_OFFSET, NVOL_SEALED_RECORD_BYTES);
    restore(&m.eeprom, g, &at, kPlainField, 4);
    restore(&m.eeprom, g, &at, kSecurityFirst, 2);
    restore(&m.eeprom, g, &at, kPlainField + 8, 1);
    restart();
    EXPECT_EQ(load_be<u32>(mirror(kPlainField)), 0x7F00FF01u);
    EXPECT_EQ(load_be<u16>(mirror(kSecurityFirst)), 0xA1B2);
    EXPECT_EQ(*mirror(kPlainField + 8), 0x42);
    const NvolWriteRecord& r = nvol_write_record();
    EXPECT_EQ(u32(r.config_revision), 2u);
    EXPECT_EQ(u32(r.security_revision), 2u);
    EXPECT_EQ(u32(r.offset), kPlainField + 8);
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.data[0], 0x42);
    EXPECT_EQ(r.db_checksum, static_cast<u8>(0xA5 + 0x7F + 0xFF + 0x01 + 0xA1 + 0xB2 + 0x42));
    EXPECT_EQ(load_be<u16>(m.fram[0].data() + NVOL_WRITE_RECORD_SEAL_OFFSET), nvol::write_record_seal(r));
}

// Where each runtime slot lives in FRAM (a layout change moves values between parameters), and
// the bytes of a slot written in both copies: the value as stored, then its check byte.
TEST_F(GoldenRecords, RuntimeSlots) {
    std::string places;
    const RuntimeEntry* table = runtime_nvol();
    char line[64];
    for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
        for (u8 i = 0; i < table[e].instances; ++i) {
            const RuntimeSlot& s = table[e].slots[i];
            std::snprintf(line, sizeof line, "%08X %3u %5d %u\n",
                          static_cast<unsigned>(cisp_with_instance(table[e].cisp, i)), unsigned(i), int(s.fram_offset),
                          unsigned(s.size));
            places += line;
        }
    }
    EXPECT_TRUE(golden::matches(kGolden / "runtime_slots.txt", places));

    const RuntimeSlot& nonce = table[32].slots[0];
    nvol_write_int32_m(-123456, nonce.storage, 2);
    fakenv::Memories& m = fakenv::memories();
    std::vector<u8> bytes;
    for (const RuntimeSlot* s : {&nonce}) {
        for (u8 copy = 0; copy < 2; ++copy)
            append(&bytes, m.fram[copy], static_cast<u32>(s->fram_offset), s->size + 1u);
    }
    ASSERT_TRUE(golden::matches(kGolden / "runtime_slot_bytes.hex", bytes));

    const std::vector<u8> g = golden::read(kGolden / "runtime_slot_bytes.hex");
    std::size_t at = 0;
    for (const RuntimeSlot* s : {&nonce}) {
        for (u8 copy = 0; copy < 2; ++copy) {
            clobber(&m.fram[copy], static_cast<u32>(s->fram_offset), s->size + 1u);
            restore(&m.fram[copy], g, &at, static_cast<u32>(s->fram_offset), s->size + 1u);
        }
    }
    restart();  // checks every slot's check byte
    EXPECT_EQ(load_be<i32>(nonce.storage), -123456);
}

// The NV area of every block class in the EEPROM image: class id, offset, bytes per instance and
// instances. Moving an area moves every stored value of the class.
TEST_F(GoldenRecords, ClassAreasOfTheEepromImage) {
    std::string areas;
    char line[64];
    for (u8 k = 0; k < CLASS_COUNT; ++k) {
        const ClassInfo* info = cl[k].info;
        std::snprintf(line, sizeof line, "%3u %6u %5u %3u\n", unsigned(k), unsigned(g_nv_class_offset[k]),
                      info != nullptr ? unsigned(info->nv_bytes) : 0u, unsigned(cl[k].max_instances));
        areas += line;
    }
    std::snprintf(line, sizeof line, "total %u\n", unsigned(NV_MIRROR_BYTES));
    areas += line;
    EXPECT_TRUE(golden::matches(kGolden / "nv_areas.txt", areas));
}

// The intent record of an edit made of several writes: length, record, CRC-16, in both copies.
TEST_F(GoldenRecords, EditIntentRecord) {
    const u8 intent[20] = {'W',  1,    0x01, 0x2C, 0xEE, 0x00, 0x00, 0x08, 0xEE, 0x05,
                           0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    ASSERT_EQ(nv_intent_store(intent, sizeof intent), 0);
    fakenv::Memories& m = fakenv::memories();
    std::vector<u8> bytes;
    append(&bytes, m.fram[0], NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
    append(&bytes, m.fram[1], NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
    ASSERT_TRUE(golden::matches(kGolden / "edit_intent.hex", bytes));

    clobber(&m.fram[0], NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
    clobber(&m.fram[1], NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
    const std::vector<u8> g = golden::read(kGolden / "edit_intent.hex");
    std::size_t at = 0;
    restore(&m.fram[0], g, &at, NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
    restore(&m.fram[1], g, &at, NVOL_FRAM_EDIT_INTENT, NVOL_EDIT_INTENT_STORED_BYTES);
    u8 loaded[NV_INTENT_BYTES];
    ASSERT_EQ(nv_intent_load(loaded), sizeof intent);
    EXPECT_EQ(0, std::memcmp(loaded, intent, sizeof intent));
}

}  // namespace
}  // namespace nvoltest
