// The ASCII input: framing by the start and end characters and the Timeout, and the messages it
// sends to the selected groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbserial/ascii_input.h"
#include "serial_fixture.h"
#include "testsupport/group_queues.h"

namespace {

// Tests the framing alone, one character per call, and then the whole path from the serial port to
// the group queues. A table row goes through run, which drives the framer with the row's settings
// and gathers the texts completed by an end character or by the Timeout. Whole lists are compared,
// so a missing, extra or reordered text fails the row. The task test instead puts a line on the
// port, moves the clock on and reads the queues.
struct Case {
    const char* what;
    AsciiSettings settings;
    std::string input;
    u32 idleRounds;  // rounds without characters after the input
    std::vector<std::string> texts;
};

// Feeds the input one round per character, then the idle rounds; the completed texts in order.
std::vector<std::string> run(const Case& c) {
    // A new framer for each row keeps an unfinished text, such as the ABC left when neither ends
    // nor Timeout are set, out of the next row.
    AsciiFramer f;
    std::vector<std::string> texts;
    f64 now = 100;
    for (const char ch : c.input) {
        f.characterSeen();
        if (f.feed(static_cast<u8>(ch), c.settings, now)) texts.emplace_back(f.text(), f.count());
        if (f.idle(c.settings)) texts.emplace_back(f.text(), f.count());
        now += 1;
    }
    // The last character's own round has already called idle once, so a Timeout of 30 needs 30
    // more calls here; with 29 the text stays incomplete.
    for (u32 r = 0; r < c.idleRounds; ++r) {
        if (f.idle(c.settings)) texts.emplace_back(f.text(), f.count());
    }
    return texts;
}

TEST(AsciiFramer, FramesTexts) {
    const AsciiSettings defaults{};
    const AsciiSettings stx{2, 0, 3, 0, 0};
    const AsciiSettings noEnds{0, 0, 0, 0, 30};
    // Both start characters are the same: in "<x<<AB" the x breaks the first pair, so only the
    // later "<<" opens the text.
    const AsciiSettings twoStarts{'<', '<', 13, 10, 0};
    const Case cases[] = {
        {"defaults: A B C CR LF", defaults, "ABC\r\n", 0, {"ABC"}},
        {"start 2, end 3: x before the start is ignored",
         stx,
         "x\x02"
         "AB\x03",
         0,
         {"AB"}},
        {"no ends, Timeout: completes 30 rounds after the last character", noEnds, "ABC", 30, {"ABC"}},
        {"no ends, Timeout: not before", noEnds, "ABC", 29, {}},
        {"no ends, no Timeout: never completes", {0, 0, 0, 0, 0}, "ABC", 1000, {}},
        {"CR then anything but LF discards", defaults, "ABC\rX", 0, {}},
        {"CR then anything but LF, then a new text", defaults, "ABC\rXDEF\r\n", 0, {"DEF"}},
        {"a tab is stored as ?", defaults, "A\tB\r\n", 0, {"A?B"}},
        {"eighty-six characters keep the first 85",
         defaults,
         std::string(85, 'a') + "b\r\n",
         0,
         {std::string(85, 'a')}},
        {"a new start character mid-text starts afresh",
         stx,
         "\x02"
         "AB\x02"
         "CD\x03",
         0,
         {"CD"}},
        {"a start after the first end starts afresh",
         {2, 0, 3, 4, 0},
         "\x02"
         "AB\x03\x02"
         "CD\x03\x04",
         0,
         {"CD"}},
        {"two start characters", twoStarts, "<x<<AB\r\n", 0, {"AB"}},
        {"an empty text sends nothing", defaults, "\r\n", 0, {}},
        {"Timeout with an end character set gives the text up", {0, 0, 13, 10, 5}, "AB", 10, {}},
        {"texts one after another", defaults, "A\r\nB\r\n", 0, {"A", "B"}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.texts) << c.what;
}

TEST(AsciiFramer, FirstCharacterTimeIsKept) {
    AsciiFramer f;
    const AsciiSettings s{};
    f.feed('A', s, 10);
    f.feed('B', s, 11);
    f.feed('\r', s, 12);
    EXPECT_TRUE(f.feed('\n', s, 13));
    // The time passed with A, not the 13 of the line feed that completed the text.
    EXPECT_EQ(f.firstCharacterTime(), 10);
}

// Through the serial task: a line on the port becomes "(serial)" and the text, with the first
// character's time, in each selected group only.
class AsciiTaskTest : public serialtest::SerialTaskTest {};

TEST_F(AsciiTaskTest, TextsBecomeMessagesOfTheSelectedGroups) {
    testsupport::GroupQueues queues{true};
    record()->protocol = COMMS_ASCII_INPUT;
    record()->message_group[0] = 1;
    record()->message_group[2] = 1;
    startTask();
    // Empties the queues after the start, so that the counts below cover only what the line
    // brings.
    for (unsigned g = 0; g < 3; ++g) queues.all(g);
    line.send({'A', 'B', 'C', '\r', '\n'});
    kernel::clockAdvanceSysTicks(2);
    // Queues count from 0 like message_group, so entries 0 and 2 are filled and 1 stays empty.
    const auto group1 = queues.all(0);
    ASSERT_EQ(group1.size(), 1u);
    EXPECT_EQ(testsupport::GroupQueues::text(group1[0]), "(serial)ABC");
    EXPECT_EQ(load_be<u32>(group1[0].data()), 8u);
    // 11 is the length of "(serial)ABC", eight for the prefix and three for the line, which makes
    // 40 bytes in all.
    EXPECT_EQ(group1[0].size(), 2u * (11 + 9));
    EXPECT_EQ(queues.all(1).size(), 0u);
    EXPECT_EQ(queues.all(2).size(), 1u);
}

}  // namespace
