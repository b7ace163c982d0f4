// Null, reset, ident detection, EEPROM, LED and expander messages and the retry counter.
#include <gtest/gtest.h>

#include <vector>

#include "board/spi_fpga_format.h"
#include "io_spi/backplane_messages.h"

namespace {

// One exchange of the ident message with the given identification byte read.
void identRead(IdentSpiScheduledMessage& m, std::uint8_t ident, std::uint8_t version = 200) {
    // The reply carries the ident in received byte 2 and the version in byte 3, behind the two
    // bytes of the process word. Both must be in place before sent(), because that call evaluates
    // the reply and moves the detection on.
    m.getRxPtr()[2] = ident;
    m.getRxPtr()[3] = version;
    m.sent();
}

// Acceptance takes three equal reads in a row, and the ident accepted earlier stays in force while
// another value is being counted: after 5, 5, 5, 6, 6 the answer is still 5, and the sixth read
// makes it 6. Zero has to repeat thirteen times before an accepted module is dropped.
TEST(IdentMessage, DetectionSequences) {
    struct Step {
        std::uint8_t read;
        std::uint8_t ident;  // accepted after this read
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"5 accepted on the third read, 6 on the sixth", {{5, 0}, {5, 0}, {5, 5}, {6, 5}, {6, 5}, {6, 6}}},
        {"empty slot reads 0xFF and stays 0", {{0xFF, 0}, {0xFF, 0}, {0xFF, 0}, {0xFF, 0}}},
        {"a removed module is given up on the thirteenth zero read",
         {{3, 0},
          {3, 0},
          {3, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 3},
          {0, 0}}},
        {"a glitch restarts the count", {{7, 0}, {7, 0}, {9, 0}, {7, 0}, {7, 0}, {7, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The detection state lives in the message, so each case needs a fresh one to start from
        // ident 0 with nothing counted.
        IdentSpiScheduledMessage m(2);
        int n = 0;
        for (const Step& s : c.steps) {
            identRead(m, s.read);
            EXPECT_EQ(m.getIdent(), s.ident) << "after read " << ++n;
        }
    }
}

// The start-up lists the fitted modules once each slot has been read as often as acceptance takes.
TEST(IdentMessage, ReadOftenOnceAcceptanceCouldHaveHappened) {
    // The answer depends on how many reads were made, not on what they returned: with three reads
    // done, 5 and 0xFF both give true, so an empty slot does not hold up the start-up.
    for (const std::uint8_t read : {std::uint8_t{5}, std::uint8_t{0xFF}}) {
        IdentSpiScheduledMessage m(1);
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(m.readOften(), n > 3) << "before read " << n << " of " << int(read);
            identRead(m, read);
        }
    }
}

TEST(IdentMessage, ResetMakesTheNextRepeatCount) {
    IdentSpiScheduledMessage ident(4);
    ResetSpiScheduledMessage reset(4);
    // This link lets reset.sent() reach the ident message. The second 8 below is then accepted at
    // once, where a third equal read would be needed without the reset.
    reset.setAssociatedIdentMessage(&ident);
    identRead(ident, 8, 201);
    reset.sent();
    identRead(ident, 8, 202);
    EXPECT_EQ(ident.getIdent(), 8);
    EXPECT_EQ(ident.getVersion(), 202);  // the version is the latest read's
    // A read that differs still starts the count again, reset or not...
    reset.sent();
    identRead(ident, 0);
    EXPECT_EQ(ident.getIdent(), 8);
    // ...but once 0 is the current value, a reset makes the next 0 declare the module gone.
    reset.sent();
    identRead(ident, 0);
    EXPECT_EQ(ident.getIdent(), 0);
    EXPECT_EQ(ident.getVersion(), 0);
}

TEST(IdentMessage, WireFormAndLine) {
    IdentSpiScheduledMessage m(3);
    // The slot is the top hex digit of the device word: slot 3 gives 0x3F00 here and 0x3000 for
    // the reset message.
    EXPECT_EQ(m.getDevice(), 0x3F00);
    EXPECT_EQ(m.getTxLength(), 4);
    EXPECT_EQ(m.getTxPtr()[0], 0xC0);  // READ (0x03) bit-reversed
    EXPECT_EQ(m.getSpiSciMode(), SCI_MODE);
    EXPECT_EQ(m.getBaud(), 1000000u);
    EXPECT_EQ(m.getInterCharDelay(), 40);
    EXPECT_EQ(m.getStartDelay(), 12);
    EXPECT_EQ(m.getPostMessageDelay(), 15);
    // The first byte received is the high half of the process word.
    m.getRxPtr()[0] = 0x12, m.getRxPtr()[1] = 0x34;
    EXPECT_EQ(m.getProcessWord(), 0x1234);
    ResetSpiScheduledMessage reset(3);
    EXPECT_EQ(reset.getDevice(), 0x3000);
    EXPECT_EQ(reset.isResetMessage(), 1);
    NullSpiScheduledMessage null;
    EXPECT_EQ(null.getDevice(), 0x0A00);
    EXPECT_EQ(null.getTxLength(), 0);
}

TEST(EepromMessages, CommandsAddressesAndOneShots) {
    EEReadSpiScheduledMessage spi(1, 0x10, 3, SPI_MODE);
    EXPECT_EQ(spi.getTxLength(), 5);
    EXPECT_EQ(spi.getTxPtr()[0], 0x03);
    EXPECT_EQ(spi.getTxPtr()[1], 0x10);
    EXPECT_EQ(spi.getBaud(), 2000000u);
    EEReadSpiScheduledMessage sci(1, 0x10, 3, SCI_MODE);
    // In SCI mode the address goes out bit-reversed like the command, so 0x10 becomes 0x08; the
    // SPI message above sends it unchanged.
    EXPECT_EQ(sci.getTxPtr()[1], 0x08);
    sci.setStart(0x01);
    EXPECT_EQ(sci.getTxPtr()[1], 0x80);
    EEWriteEnableSpiScheduledMessage wren(1);
    EXPECT_EQ(wren.getTxPtr()[0], 0x04);
    // Cleared first so that the 1 read back below proves setWriteEnable() arms the message again.
    // sent() then disarms it, which makes it a one-shot.
    wren.setEnable(0);
    wren.setWriteEnable(true);
    EXPECT_EQ(wren.getTxPtr()[0], 0x06);
    EXPECT_EQ(wren.getEnable(), 1);
    wren.sent();
    EXPECT_EQ(wren.getEnable(), 0);
    EEWriteProtectBlockSpiScheduledMessage wrsr(1);
    EXPECT_EQ(wrsr.getTxPtr()[1], 0x0C);
    wrsr.setProtectRange(EE_PROTECT_NONE);
    EXPECT_EQ(wrsr.getTxPtr()[1], 0x00);
    EEReadStatusSpiScheduledMessage rdsr(1);
    EXPECT_EQ(rdsr.getTxPtr()[0], 0x05);
}

TEST(EepromMessages, WritesStayWithinOnePage) {
    const std::uint8_t data[4] = {1, 2, 3, 4};
    EEWriteSpiScheduledMessage ok(1, 4, 2, data, SPI_MODE);
    EXPECT_EQ(ok.getEnable(), 1);
    EXPECT_EQ(ok.getTxPtr()[0], 0x02);
    EXPECT_EQ(ok.getTxPtr()[1], 4);
    // Data follows the command and address bytes, so byte 3 is data[1].
    EXPECT_EQ(ok.getTxPtr()[3], 2);
    EXPECT_FALSE(ok.update(3, 2, data));  // 3..4 crosses a page
    // A refused update leaves the message as it was, still addressed to 4.
    EXPECT_EQ(ok.getTxPtr()[1], 4);
    EXPECT_FALSE(ok.update(4, 3, data));  // more than it was built for
    EXPECT_TRUE(ok.update(6, 2, data));
    ok.sent();
    EXPECT_EQ(ok.getEnable(), 0);
    // A constructor cannot refuse, so a write of bytes 3..4 leaves the message disabled instead.
    EEWriteSpiScheduledMessage crossing(1, 3, 2, data, SPI_MODE);
    EXPECT_EQ(crossing.getEnable(), 0);
}

TEST(LedAndExpanderMessages, Bytes) {
    LedSpiScheduledMessage led(2);
    EXPECT_EQ(led.getDevice(), 0x2500);
    led.setOn();
    EXPECT_EQ(led.getTxPtr()[0], 0xFF);
    led.setOff();
    EXPECT_EQ(led.getTxPtr()[0], 0x00);
    SlaWriteSpiScheduledMessage write(2, SLA_CHIP_1, 0x55);
    EXPECT_EQ(write.getEnable(), 0);
    EXPECT_EQ(write.getTxPtr()[0], 0x11);
    write.setData(0xAA);
    EXPECT_EQ(write.getTxPtr()[1], 0xAA);
    SlaDDRSpiScheduledMessage ddr(2, SLA_CHIP_2, 0x0F);
    EXPECT_EQ(ddr.getTxPtr()[0], 0x32);
    EXPECT_EQ(ddr.getTxPtr()[1], 0x0F);
}

TEST(MsgRetryCounterTest, LostAfterExactlyRetriesPlusOneFailures) {
    // Two retries allow two failures in a row and the third loses the module. The success after
    // the first pair restores the full allowance.
    MsgRetryCounter c(2);
    c.setMessageState(false);
    c.setMessageState(false);
    c.setMessageState(true);  // reloads
    c.setMessageState(false);
    c.setMessageState(false);
    EXPECT_TRUE(c.checkCommsOk());
    c.setMessageState(false);
    EXPECT_FALSE(c.checkCommsOk());
    c.setMessageState(true);  // lost stays lost
    EXPECT_FALSE(c.checkCommsOk());
    c.init();
    EXPECT_TRUE(c.checkCommsOk());
    // Changing the retries keeps the failures counted so far.
    c.setMessageState(false);
    c.setMessageState(false);
    // Two failures are already counted, so with five retries three more are tolerated and the
    // sixth in all is the loss.
    EXPECT_TRUE(c.setMaxRetries(5));
    c.setMessageState(false);
    c.setMessageState(false);
    c.setMessageState(false);
    EXPECT_TRUE(c.checkCommsOk());
    c.setMessageState(false);
    EXPECT_FALSE(c.checkCommsOk());
    c.init();
    c.setMessageState(false);
    c.setMessageState(false);
    // Two failures already exceed one retry, so lowering the limit reports the loss at once.
    EXPECT_FALSE(c.setMaxRetries(1));
}

}  // namespace
