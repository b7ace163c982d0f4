// The CRC helper against the published check values of "123456789" and the forms the stored
// formats use (values computed independently, with zlib and binascii).
#include "base/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* const kCheck = "123456789";

struct Crc32Case {
    const char* what;
    u32 seed;
    const char* text;
    u32 reg;  // register after the bytes, not inverted
};

TEST(Crc, Crc32RegisterAfterTheBytes) {
    const Crc32Case cases[] = {
        {"standard CRC-32 register (check 0xCBF43926 once inverted)", 0xFFFFFFFFU, kCheck, 0x340BC6D9U},
        {"history flash seed, check string", 0x1234U, kCheck, 0x60BE8A00U},
        {"history flash seed, \"abc\"", 0x1234U, "abc", 0x91F3A54FU},
        {"zero seed", 0U, kCheck, 0x2DFD2D88U},
        {"no bytes keep the seed", 0x1234U, "", 0x1234U},
    };
    for (const Crc32Case& c : cases) {
        EXPECT_EQ(crc::crc32_update(c.seed, c.text, std::strlen(c.text)), c.reg) << c.what;
    }
    EXPECT_EQ(~crc::crc32_update(0xFFFFFFFFU, kCheck, 9), 0xCBF43926U);
}

TEST(Crc, HistoryFlashMasksKeepSevenBitsAByte) {
    const u32 reg = crc::crc32_update(0x1234U, kCheck, 9);
    EXPECT_EQ(reg & 0x7F7F7F7FU, 0x603E0A00U);  // CRC28 of the record bodies
    EXPECT_EQ(reg & 0x7F7FU, 0x0A00U);          // CRC14 of the record cores
    const u32 abc = crc::crc32_update(0x1234U, "abc", 3);
    EXPECT_EQ(abc & 0x7F7F7F7FU, 0x1173254FU);
    EXPECT_EQ(abc & 0x7F7FU, 0x254FU);
}

TEST(Crc, Crc16CcittCheckValues) {
    EXPECT_EQ(crc::crc16_ccitt_update(crc::kCrc16CcittInit, kCheck, 9), 0x29B1);  // CRC-16/CCITT-FALSE
    EXPECT_EQ(crc::crc16_ccitt_update(0x0000, kCheck, 9), 0x31C3);                // XMODEM
    EXPECT_EQ(crc::crc16_ccitt_update(0x1D0F, kCheck, 9), 0xE5CC);                // AUG-CCITT
    EXPECT_EQ(crc::crc16_ccitt_update(crc::kCrc16CcittInit, "", 0), crc::kCrc16CcittInit);
}

// The RTU frame check: the catalogue's check value and a read request as it goes on the line
// (01 03 00 00 00 0A, then C5 CD: the register low byte first).
TEST(Crc, Crc16ModbusCheckValues) {
    EXPECT_EQ(crc::crc16_modbus_update(crc::kCrc16ModbusInit, kCheck, 9), 0x4B37);
    const u8 request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    const u16 reg = crc::crc16_modbus_update(crc::kCrc16ModbusInit, request, sizeof request);
    EXPECT_EQ(reg & 0xFFU, 0xC5U);
    EXPECT_EQ(reg >> 8, 0xCDU);
    const u8 framed[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    EXPECT_EQ(crc::crc16_modbus_update(crc::kCrc16ModbusInit, framed, sizeof framed), 0);  // a whole frame checks to 0
}

// Chained calls over pieces give the register of the whole, as the streaming callers rely on.
TEST(Crc, PiecesChainToTheWhole) {
    const std::string text = "the quick brown fox jumps over the lazy dog";
    for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
        const u32 whole32 = crc::crc32_update(0xFFFFFFFFU, text.data(), text.size());
        const u32 first32 = crc::crc32_update(0xFFFFFFFFU, text.data(), cut);
        EXPECT_EQ(crc::crc32_update(first32, text.data() + cut, text.size() - cut), whole32) << cut;
        const u16 whole16 = crc::crc16_ccitt_update(crc::kCrc16CcittInit, text.data(), text.size());
        const u16 first16 = crc::crc16_ccitt_update(crc::kCrc16CcittInit, text.data(), cut);
        EXPECT_EQ(crc::crc16_ccitt_update(first16, text.data() + cut, text.size() - cut), whole16) << cut;
        const u16 wholeMb = crc::crc16_modbus_update(crc::kCrc16ModbusInit, text.data(), text.size());
        const u16 firstMb = crc::crc16_modbus_update(crc::kCrc16ModbusInit, text.data(), cut);
        EXPECT_EQ(crc::crc16_modbus_update(firstMb, text.data() + cut, text.size() - cut), wholeMb) << cut;
    }
}

}  // namespace
