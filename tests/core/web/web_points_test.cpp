// Point words of a group and the texts shown for their channels.
#include <gtest/gtest.h>

#include "qv_web/web_points.h"

namespace {

TEST(WebPoints, WordsNameOnlyChannelsOfTheirOwnClasses) {
    using qv_web::PointKind;
    struct Case {
        u16 word;
        PointKind kind;
        // Independent of kind: 0x2000 and 0x2201 are both NotShown, yet only the first is counted.
        bool counted;
        u8 classId;
        u8 instance;
    };
    // In the Channel rows the high byte selects the class and the low byte is a one-based channel
    // number. So 0x1010 has high byte 0x10, giving class 0x9D, and low byte 16, giving instance
    // 15.
    const Case cases[] = {
        {0x0000, PointKind::Empty, false, 0, 0},
        {0x0101, PointKind::Channel, true, 0x8E, 0},
        {0x1010, PointKind::Channel, true, 0x9D, 15},
        {0x0111, PointKind::NotShown, true, 0, 0},  // an I/O slot has 16 channels
        {0x1101, PointKind::NotShown, true, 0, 0},  // slot 17 would read another class's data
        {0x2000, PointKind::NotShown, true, 0, 0},
        {0x2101, PointKind::Channel, true, 0xE6, 0},
        {0x21FA, PointKind::Channel, true, 0xE6, 249},
        {0x21FB, PointKind::NotShown, true, 0, 0},
        {0x2100, PointKind::NotShown, true, 0, 0},
        {0x2201, PointKind::NotShown, false, 0, 0},
    };
    for (const Case& c : cases) {
        const qv_web::Point p = qv_web::decode_point(c.word);
        EXPECT_EQ(p.kind, c.kind) << std::hex << c.word;
        EXPECT_EQ(p.counted, c.counted) << std::hex << c.word;
        // The zero classId and instance in the other rows are fillers that are not compared.
        if (c.kind != PointKind::Channel) continue;
        EXPECT_EQ(p.classId, c.classId) << std::hex << c.word;
        EXPECT_EQ(p.instance, c.instance) << std::hex << c.word;
    }
}

TEST(WebPoints, ColourTexts) {
    EXPECT_STREQ(qv_web::colour_text(0), "#FF0000");
    EXPECT_STREQ(qv_web::colour_text(41), "#2FC8D1");
    EXPECT_STREQ(qv_web::colour_text(55), "#FFFFFF");
    // Index 55 still has its own colour; from 56, checked here and at the byte maximum 255, the
    // text is black.
    EXPECT_STREQ(qv_web::colour_text(56), "#000000");
    EXPECT_STREQ(qv_web::colour_text(255), "#000000");
}

}  // namespace
