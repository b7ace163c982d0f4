// Custom messages: the expansion of register references (bounds, wrap, passwords, unmapped
// registers), the Trigger sending to one group or all, and the display form of a stored message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/be.h"
#include "blockgen/CustomMessage.h"
#include "blockgen/qv_instrument.h"
#include "custom_message/message_text.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "strings/unicode.h"
#include "testsupport/block_class.h"
#include "testsupport/group_queues.h"
#include "testsupport/text16.h"

namespace {

// Register 512 names Message Group of custom message 3; 600 the instrument's password; 700 a
// parameter whose text is 40 characters long; every other register is outside the map.
constexpr u16 kGroupRegister = 512;
constexpr u16 kPasswordRegister = 600;
constexpr u16 kLongRegister = 700;
// Each lookup is recorded, so a test can tell a reference that was never looked up from one that
// was looked up and found unmapped.
std::vector<u16> g_asked;

CISP parameter_of(u16 reg) {
    g_asked.push_back(reg);
    switch (reg) {
        // The mask clears bits 16 to 23 and the shift puts instance 2 there. Instances count from
        // 0, so this is the third message, whose group SetUp sets to 5; that is why [512] expands
        // to "5".
        case kGroupRegister: return (CustomMessage_param::S0_Message_Group & 0xFF00FFFFu) | (2u << 16);
        case kPasswordRegister: return qv_instrument_param::S3_Password;
        case kLongRegister: return CustomMessage_param::S0_Message;
        default: return CISP_NONE;
    }
}
const MessageRegisterMap kMap{parameter_of};

// The tests share one register map and the stored messages 0 and 2, which SetUp fills before each
// test: message 0 holds the 40 characters behind register 700, message 2 the group behind register
// 512. Changing either changes the expected texts below.
class CustomMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        message_set_register_map(&kMap);
        g_asked.clear();
        setMessage(message(2), "");
        message(2)->group = 5;
        setMessage(message(0), std::string(40, 'x'));
    }
    // The installed map is shared state that outlives the fixture object, so it is taken out again
    // for the tests that follow.
    void TearDown() override { message_set_register_map(nullptr); }
    static CustomMessage_nv_t* message(u8 instance) {
        return reinterpret_cast<CustomMessage_nv_t*>(exe_get_nv_data(make_block_key(CustomMessage_CLASS_ID, instance)));
    }
    static void setMessage(CustomMessage_nv_t* n, const std::string& text) {
        // One element less than the field leaves room for the terminator.
        unicode_ncopyFromAscii(n->message, text.c_str(), static_cast<u16>(std::size(n->message) - 1));
    }
    static std::string expand(const std::string& source) {
        std::vector<char16be> in(source.size() + 1);
        unicode_fromAscii(in.data(), source.c_str());
        char16be out[kMessageField + 8];
        // The buffer is filled with a value no test text contains, so a write at index
        // kMessageField, just past the field, shows up in the check below.
        for (auto& c : out) c = 0xFFFF;
        parseParameterMessage(out, in.data());
        EXPECT_EQ(out[kMessageField], 0xFFFF) << "nothing written past the field";
        return testsupport::narrow(out);
    }
};

TEST_F(CustomMessageTest, ReferencesExpandAsTheirDisplayTexts) {
    const std::string x40(40, 'x');
    // A number ends at the first character that is not a digit, and that character is lost: in
    // "a[5x12]b" register 5 gives no text, the x goes and "12]b" is copied as it stands. Three
    // references that give text are expanded and the next one stays literal. In "[512] [1] [512]
    // [512] [512]" the unmapped 1 does not count, so it is the fifth that remains.
    struct Case {
        const char* source;
        std::string expected;
    } const cases[] = {
        {"Tank [512] full", "Tank 5 full"},
        {"no references", "no references"},
        {"[]", "]"},
        {"[x]", "]"},
        {"a[5x12]b", "a12]b"},
        {"[0512]", "5"},
        {"[512][512][512][512]", "555[512]"},
        {"[512] [1] [512] [512] [512]", "5  5 5 [512]"},
        {"unterminated [512", "unterminated "},
        {"pw [600] end", "pw  end"},
        {"gone [9999] end", "gone  end"},
        {"[700][700]", x40 + x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(expand(c.source), c.expected);
    }
}

TEST_F(CustomMessageTest, ExpansionStaysWithinTheField) {
    const std::string x40(40, 'x');
    // The third text would pass 100 characters: it is dropped, the rest still copied.
    EXPECT_EQ(expand("[700][700][700]ab"), x40 + x40 + "ab");
    const std::string long101(101, 'a');
    // The source is longer than the field and has no terminator within it, so the length limit has
    // to stop the copy.
    EXPECT_EQ(expand(long101 + "tail"), std::string(100, 'a')) << "at most the field is read, 100 written";
    // After 95 characters the "5" makes 96. The 40 of register 700 would make 136, so that text is
    // left out whole and not cut at 100.
    EXPECT_EQ(expand(std::string(95, 'b') + "[512][700]"), std::string(95, 'b') + "5");
}

TEST_F(CustomMessageTest, ReferenceNumbersCountInSixteenBits) {
    EXPECT_EQ(expand("[100005]"), "");
    ASSERT_EQ(g_asked.size(), 1u);
    // 100005 - 65536 = 34469, which is the register the map is asked for.
    EXPECT_EQ(g_asked[0], static_cast<u16>(100005));
    g_asked.clear();
    EXPECT_EQ(expand("[65536]"), "]") << "a number that wraps to 0 is no reference";
    EXPECT_TRUE(g_asked.empty());
}

TEST_F(CustomMessageTest, PasswordsAndUnmappedRegistersGiveNoText) {
    EXPECT_EQ(get_parameter_string(kPasswordRegister), nullptr);
    EXPECT_EQ(get_parameter_string(1), nullptr);
    message_set_register_map(nullptr);
    EXPECT_EQ(get_parameter_string(kGroupRegister), nullptr);
    char16be out[4] = {'k', 0};
    // A null source or a null output ends the call before anything is written, so the 'k' survives
    // both calls.
    parseParameterMessage(out, nullptr);
    parseParameterMessage(nullptr, out);
    EXPECT_EQ(out[0], 'k');
}

TEST_F(CustomMessageTest, TriggerSendsToTheChosenGroupOrAll) {
    testsupport::GroupQueues queues;
    testsupport::BlockRun block(CustomMessage_CLASS_ID, 1);
    auto* n = message(1);
    setMessage(n, "Tank [512] full");
    // Groups are numbered from 1 and the queues from 0, so group 5 is queue 4. Group 0 reaches all
    // 30 queues, and numbers above 30 reach none.
    struct Case {
        u8 group;
        int first, last;  // groups that receive it (-1: none)
    } const cases[] = {{0, 0, 29}, {5, 4, 4}, {30, 29, 29}, {31, -1, -1}, {255, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.group));
        n->group = c.group;
        // Bit 0 of the first RAM byte is the trigger. It is cleared even when the group number is
        // out of range and nothing is sent.
        block.ram()[0] = 1;
        EXPECT_EQ(CustomMessage_Effects(0, block.ram(), block.nv(), 4, CONN_INTERNAL), 1);
        EXPECT_EQ(block.ram()[0] & 1, 0) << "the trigger is cleared";
        for (int g = 0; g < 30; ++g) {
            // Reading a queue also empties it. Queue 4 gets a message for group 0 and again for
            // group 5, and each round expects exactly one record.
            const auto records = queues.all(static_cast<unsigned>(g));
            if (g >= c.first && g <= c.last) {
                ASSERT_EQ(records.size(), 1u) << g;
                EXPECT_EQ(testsupport::GroupQueues::text(records[0]), "Tank 5 full");
            } else {
                EXPECT_TRUE(records.empty()) << g;
            }
        }
    }
    // Without the trigger set nothing is sent.
    EXPECT_EQ(CustomMessage_Effects(0, block.ram(), block.nv(), 4, CONN_INTERNAL), 1);
    EXPECT_TRUE(queues.all(0).empty());
}

TEST_F(CustomMessageTest, ColdStartNamesTheMessageAndConfigurationClearsTheTrigger) {
    testsupport::BlockRun block(CustomMessage_CLASS_ID, 6);
    CustomMessage_cold_start(0, block.ram(), block.nv(), 6);
    EXPECT_EQ(testsupport::narrow(message(6)->message), "Message 7");
    EXPECT_EQ(message(6)->group, 0);
    // An ordinary cycle leaves the byte alone. The configuration cycle clears the two lowest bits,
    // 0x07 to 0x04, and keeps bit 2.
    block.ram()[0] = 0x07;
    block.run(1);
    EXPECT_EQ(block.ram()[0], 0x07);
    block.run(1, FBLOCK_MODE_CONFIG);
    EXPECT_EQ(block.ram()[0], 0x04);
}

TEST_F(CustomMessageTest, DisplayFormKeepsToTheOutputsCapacity) {
    // The record has a 12-byte head with the time as a big-endian f64 at offset 2, then the text
    // in 16-bit big-endian units. Room for six units with five written leaves a zero as
    // terminator.
    std::vector<u8> record(12 + 2 * 6, 0);
    store_be<f64>(record.data() + 2, 0.0);
    const char* text = "hello";
    for (int k = 0; k < 5; ++k) store_be<u16>(record.data() + 12 + 2 * k, static_cast<u8>(text[k]));
    char16be out[64];
    formatMessageForDisplay(record.data(), out, std::size(out));
    const std::string full = testsupport::narrow(out);
    // The length is asserted first because size() - 14 would wrap on a shorter text. The 14
    // characters are 8 of time, a space and 5 of "hello".
    ASSERT_GE(full.size(), 23u);
    EXPECT_EQ(full.substr(full.size() - 14), "00:00:00 hello") << "GMT without daylight saving";
    char16be small[21];
    for (auto& c : small) c = 0xFFFF;
    // The capacity counts the terminator: 20 units hold 19 characters. The 21st element lies
    // outside it and has to keep its fill value.
    formatMessageForDisplay(record.data(), small, 20);
    EXPECT_EQ(small[20], 0xFFFF);
    EXPECT_EQ(testsupport::narrow(small), full.substr(0, 19));
}

}  // namespace
