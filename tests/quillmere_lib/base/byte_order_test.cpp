// Both byte orders at unaligned addresses, against bytes written out by hand.
#include <gtest/gtest.h>

#include <array>

#include "base/be.h"

namespace {

TEST(ByteOrder, LittleAndBigEndianFieldsAtAnOddAddress) {
    std::array<u8, 9> buf{};
    store_le<u32>(buf.data() + 1, 0x11223344u);
    EXPECT_EQ((std::array<u8, 4>{buf[1], buf[2], buf[3], buf[4]}), (std::array<u8, 4>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(load_le<u32>(buf.data() + 1), 0x11223344u);
    EXPECT_EQ(load_be<u32>(buf.data() + 1), 0x44332211u);

    store_le<i16>(buf.data() + 5, -2);
    EXPECT_EQ(buf[5], 0xFE);
    EXPECT_EQ(buf[6], 0xFF);
    EXPECT_EQ(load_le<i16>(buf.data() + 5), -2);

    store_le<f32>(buf.data() + 1, 1.0f);  // 0x3F800000
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[4], 0x3F);
    EXPECT_EQ(load_le<f32>(buf.data() + 1), 1.0f);

    store_be<u16>(buf.data() + 7, 0x0102);
    EXPECT_EQ(buf[7], 0x01);
    EXPECT_EQ(load_le<u16>(buf.data() + 7), 0x0201);
}

}  // namespace
