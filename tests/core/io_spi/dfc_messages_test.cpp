// The filter chip messages: construction bytes, setters and the echo checks.
#include <gtest/gtest.h>

#include <vector>

#include "base/module_wire.h"
#include "io_spi/dfc_messages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// The acknowledge code sits in the high nibble of the answered character.
constexpr std::uint8_t kAck = module_wire::kFilterChipAck << 4;

// Copies exactly the transmit length, so comparing two lists checks the message's length as well
// as its bytes.
Bytes dfcMessagesTx(const SpiScheduledMessage& m) { return Bytes(m.getTxPtr(), m.getTxPtr() + m.getTxLength()); }
// The chip's answer to a write: acknowledge, then every character one position later.
void echo(SpiScheduledMessage& m) {
    m.getRxPtr()[0] = kAck;
    // For a message A, B, 0 the answer is acknowledge, A, B. The last character sent has no echo
    // within the message, so a trailing zero leaves room for the echo of the last data byte.
    for (int i = 1; i < m.getTxLength(); ++i) m.getRxPtr()[i] = m.getTxPtr()[i - 1];
}

// Builds each message, applies its setters and compares the whole transmit buffer with the
// expected bytes.
TEST(DfcMessages, ConstructionAndSetterBytes) {
    struct Case {
        const char* name;
        Bytes got;
        Bytes want;
    };
    // The four settings are all different so that a swap shows: clock 3 and gain 5 make 0x35, mux
    // 2 and misc 1 make 0x21. Against channel 0, the first byte goes from 0x25 to 0x2D.
    DfcDsmTotalConfigSpiScheduledMessage dsm(1, 1, DsmMuxEnum{2}, DsmMiscEnum{1}, DsmClockEnum{3}, DsmGainEnum{5});
    DfcDsmTotalConfigSpiScheduledMessage dsm0(1, 0, DsmMuxEnum{0}, DsmMiscEnum{0}, DsmClockEnum{0}, DsmGainEnum{0});
    DfcIocDriveOutputSpiScheduledMessage drive(1, 0);
    // The demand goes out high byte first, as 0x12, 0x34.
    drive.setDemandCount(0x1234);
    DfcIocLimitOutputSpiScheduledMessage limit(1, 1);
    // The same demand is sent here as its low byte 0x34 alone.
    limit.setDemandCount(0x1234);
    DfcIocTotalConfigSpiScheduledMessage ioc(1, 1);
    ioc.setDout(true);
    ioc.setClock(IocClockEnum{0xA});
    DfcVWireDataReadySpiScheduledMessage vd(1, DfcVwireState{1}, DfcDataReadyState{2});
    // Replaces the state 2 given at construction, so the expected byte after 0xB1 is 3.
    vd.setDataReadyState(DfcDataReadyState{3});
    DfcFilterConfigSpiScheduledMessage filter(1, 0x84, DfcFilterClockDivisorEnum{3});
    // The index 2 ends up in the low nibble of 0xC2; the three zeros after it clock in the rest of
    // the four-character answer.
    DfcReadFilterCountSpiScheduledMessage count(1, 2);
    DfcVWireSpiScheduledMessage vwire(1, DfcVwireState{4});
    DfcDataReadySpiScheduledMessage ready(1, DfcDataReadyState{5});
    const Case cases[] = {
        {"DSM channel 1", dfcMessagesTx(dsm), {0x2D, 0x35, 0x21, 0x00}},
        {"DSM channel 0", dfcMessagesTx(dsm0), {0x25, 0x00, 0x00, 0x00}},
        {"drive output demand", dfcMessagesTx(drive), {0x36, 0x12, 0x34, 0x00}},
        {"limit output", dfcMessagesTx(limit), {0x3D, 0x34, 0x00}},
        {"output controller config", dfcMessagesTx(ioc), {0x2E, 0xA6, 0x03, 0x00}},
        {"vwire and data ready", dfcMessagesTx(vd), {0xB0, 1, 0, 0xB1, 3, 0}},
        {"filter config", dfcMessagesTx(filter), {0x84, 0x70, 0x00}},
        {"filter count read", dfcMessagesTx(count), {0xC2, 0, 0, 0}},
        {"vwire", dfcMessagesTx(vwire), {0xB0, 4, 0}},
        {"data ready", dfcMessagesTx(ready), {0xB1, 5, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(dsm.getEnable(), 0);
    EXPECT_EQ(dsm.getSpiSciMode(), SCI_MODE);
    EXPECT_EQ(dsm.getBaud(), 1216000u);
    EXPECT_EQ(dsm.getDevice(), 0x1A00);
    EXPECT_EQ(dsm.getDelayOnlyAfterFirstByte(), 1);
}

TEST(DfcMessages, TotalConfigurationAndItsChecks) {
    DfcTotalConfigSpiScheduledMessage config(2);
    config.setPortFilterTimeDivisor(1, DfcFilterClockDivisorEnum{3});
    config.setPortFilterTimeDivisor(0, DfcFilterClockDivisorEnum{3});
    config.setVWireConfig(DfcVwireState{7});
    config.setPortABDMode(1, DfcABDModeEnum{9});
    // A copy of the bytes sent, used further down as the register contents the chip reports back.
    const Bytes t = dfcMessagesTx(config);
    // Six lead-in bytes and nine registers of three characters each: 6 + 9 * 3 = 33. Register k
    // has its address at 6 + 3k and its data at 7 + 3k, so index 22 is the data of register 5.
    ASSERT_EQ(t.size(), 33u);
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 6), (Bytes{0x7E, 0x00, 0x0F, 0x00, 0x00, 0x00}));
    EXPECT_EQ(t[28], 0x36);
    EXPECT_EQ(t[16], 0x16);
    EXPECT_EQ(t[7], 7);
    EXPECT_EQ(t[22], 9);
    EXPECT_EQ(t[12], 0xA2);
    EXPECT_EQ(t[13], 0x47);
    EXPECT_EQ(config.getDeselectAction(), SPI_DESELECT_DRIVE);
    echo(config);
    EXPECT_TRUE(config.wasCommandOk());
    // Because the echo runs one position late, answer byte 17 repeats transmitted byte 16, the
    // data of register 3. A single flipped bit must fail the check.
    config.getRxPtr()[17] ^= 1;  // one echoed data byte wrong
    EXPECT_FALSE(config.wasCommandOk());

    // The check message is given the configuration message to know which register contents to
    // expect.
    DfcCheckTotalConfigSpiScheduledMessage check(2, &config);
    EXPECT_EQ(check.getBaud(), 500000u);
    const Bytes c = dfcMessagesTx(check);
    // These are address bytes of registers 0, 3 and 8. 0xF0 and 0xC4 are the write addresses 0xB0
    // and 0x84 with 0x40 added.
    EXPECT_EQ(c[6], 0xF0);
    EXPECT_EQ(c[15], 0xC4);
    EXPECT_EQ(c[30], 0xC6);
    // The chip's answer: acknowledge and the register contents; high nibbles of the four
    // mode registers are the chip's own.
    for (int k = 0; k < 9; ++k) {
        check.getRxPtr()[6 + 3 * k] = kAck;
        check.getRxPtr()[7 + 3 * k] = t[static_cast<std::size_t>(7 + 3 * k)];
    }
    // Register 0 holds 7 and now reads 0xF7, which must still pass because only its low nibble is
    // compared.
    check.getRxPtr()[7] |= 0xF0;
    EXPECT_TRUE(check.wasCommandOk());
    check.getRxPtr()[16] ^= 0x80;  // a whole-byte register differs in its high nibble
    EXPECT_FALSE(check.wasCommandOk());
    // Puts the byte right again, so the next failure can come only from the acknowledge missing at
    // index 9, register 1.
    check.getRxPtr()[16] ^= 0x80;
    check.getRxPtr()[9] = 0;
    EXPECT_FALSE(check.wasCommandOk());
}

TEST(DfcMessages, FilterCountAndWriteEcho) {
    DfcReadFilterCountSpiScheduledMessage count(1, 0);
    // The count is put together as low byte 0x34, middle byte 0x12 and the low nibble 5 of the
    // last byte, giving 0x51234. The high nibble of that byte is the status, returned in place as
    // 0xA0.
    const Bytes r{0x00, 0x34, 0x12, 0xA5};
    for (std::size_t i = 0; i < r.size(); ++i) count.getRxPtr()[i] = r[i];
    EXPECT_EQ(count.getRawFilterCount(), 0x51234u);
    EXPECT_EQ(count.getFilterStatus(), 0xA0);

    DfcWriteCommandDataSpiScheduledMessage write(1, 4);
    const std::uint8_t data[4] = {0x26, 0x00, 0x47, 0x00};  // a zero in the middle is echoed too
    write.setData(data);
    echo(write);
    EXPECT_TRUE(write.wasCommandOk());
    write.getRxPtr()[0] = 0x00;  // no acknowledge
    EXPECT_FALSE(write.wasCommandOk());
    // Restores the full echo, including the acknowledge cleared above, so that the wrong byte
    // alone decides the last check.
    echo(write);
    write.getRxPtr()[2] = 0x01;
    EXPECT_FALSE(write.wasCommandOk());
}

}  // namespace
