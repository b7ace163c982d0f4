// DCP requests against golden reply bytes, and what reaches the device's callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profinet/dcp.h"

namespace {

// Turns two hex digits into one byte and skips spaces between bytes. Adjacent string literals may
// therefore join without a space, as in 62 followed by 02. The text must hold whole pairs, since
// two characters are taken at a time.
std::vector<u8> hex(const std::string& text) {
    std::vector<u8> out;
    for (std::size_t n = 0; n < text.size();) {
        if (text[n] == ' ') {
            ++n;
            continue;
        }
        out.push_back(static_cast<u8>(std::stoi(text.substr(n, 2), nullptr, 16)));
        n += 2;
    }
    return out;
}

// The same address as in id_, so frames sent here are the device's own. The trailing space in
// these three constants is for concatenation.
const std::string kDevice = "02 00 00 00 00 01 ";
const std::string kRequester = "02 00 00 00 00 99 ";
// The multicast address for DCP Identify requests. The device answers Identify on it, but not Set.
const std::string kMulticast = "01 0e cf 00 00 00 ";

// Records callbacks in the order they come. An answer of 1 accepts the value, and 0 makes the
// device refuse it.
struct Seen {
    std::vector<std::string> calls;
    u8 nameAnswer = 1;
    u8 ipAnswer = 1;
};
// Global because the callbacks capture nothing. SetUp resets it, and the Set test does so again
// for each case.
Seen g_seen;

const PndCallbacks kCallbacks{
    .dcp_device_name =
        [](const char* name, u16 length, u8 permanent) {
            // The name is taken by pointer and length, so no terminator is expected after it in
            // the frame.
            g_seen.calls.push_back("name " + std::string(name, length) + " " + std::to_string(permanent));
            return g_seen.nameAnswer;
        },
    .dcp_device_ip =
        [](u32 ip, u32 mask, u32 gateway, u8 permanent) {
            // Addresses are recorded as decimal numbers: 0a 00 00 05 in a frame appears as
            // 167772165.
            g_seen.calls.push_back("ip " + std::to_string(ip) + " " + std::to_string(mask) + " " +
                                   std::to_string(gateway) + " " + std::to_string(permanent));
            return g_seen.ipAnswer;
        },
    .dcp_blink =
        [] {
            g_seen.calls.push_back("blink");
            // Without the cast the lambda would return int, unlike the callbacks above, which
            // return u8.
            return static_cast<u8>(1);
        },
    .dcp_factory_reset =
        [] {
            g_seen.calls.push_back("reset");
            return static_cast<u8>(1);
        },
};

class Dcp : public ::testing::Test {
protected:
    void SetUp() override { g_seen = Seen{}; }
    // The golden replies are built from these values: both names, the two identifiers 0e 51 and 00
    // 01, the role, and the address block with its zero gateway. A change here means changing the
    // expected bytes too.
    dcp::Identity id_{{0x02, 0, 0, 0, 0, 0x01}, "fenlodax", "fenlodax", 0x0E51, 0x0001, 1, 0x0A000002, 0xFFFFFF00, 0};
    // Answers whether there is a reply to send. The changes are cleared before each frame, but
    // reply_ is not, so its content counts only after a true result.
    bool run(const std::string& frame) {
        const std::vector<u8> bytes = hex(frame);
        changes_ = dcp::Changes{};
        return dcp::handle(bytes.data(), bytes.size(), id_, &kCallbacks, &reply_, &changes_);
    }
    std::vector<u8> reply_;
    dcp::Changes changes_;
};

TEST_F(Dcp, IdentifyAllAnswersWithTheGoldenFrame) {
    ASSERT_TRUE(run(kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 2a 00 01 00 04 ff ff 00 00"));
    // The reply returns the request's transaction number 2a. Its data length 0x62 is the sum of
    // the blocks with their 4-byte heads: 14 + 14 + 10 + 8 + 26 + 18 + 8 = 98. The frame exceeds
    // 60 bytes, so no padding follows.
    const std::vector<u8> expected = hex(kRequester + kDevice +
                                         "88 92 fe ff 05 01 00 00 00 2a 00 00 00 62"
                                         "02 01 00 0a 00 00 66 65 6e 6c 6f 64 61 78"
                                         "02 02 00 0a 00 00 66 65 6e 6c 6f 64 61 78"
                                         "02 03 00 06 00 00 0e 51 00 01"
                                         "02 04 00 04 00 00 01 00"
                                         "02 05 00 16 00 00 01 01 01 02 02 01 02 02 02 03 02 04 02 05 02 07 05 03 05 06"
                                         "01 02 00 0e 00 01 0a 00 00 02 ff ff ff 00 00 00 00 00"
                                         "02 07 00 04 00 00 00 01");
    EXPECT_EQ(reply_, expected);
}

TEST_F(Dcp, IdentifyByName) {
    EXPECT_TRUE(
        run(kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 01 00 01 00 0c 02 02 00 08 66 65 6e 6c 6f 64 61 78"));
    // Asks for line-7, which is not this device's name. It must stay silent, since another station
    // may be the one meant.
    EXPECT_FALSE(
        run(kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 01 00 01 00 0a 02 02 00 06 6c 69 6e 65 2d 37"));
    // A VLAN-tagged request is answered too.
    EXPECT_TRUE(run(kMulticast + kRequester + "81 00 00 00 88 92 fe fe 05 00 00 00 00 2a 00 01 00 04 ff ff 00 00"));
}

TEST_F(Dcp, SetRequestsReachTheDeviceAndAnswerPerBlock) {
    // A block's length includes the two qualifier bytes, so 8 covers them and the six letters of
    // line-7. The qualifier's low bit arrives as the permanent argument. In the response, 05 04
    // with length 3 repeats the option and suboption, then gives 0 for success, 1 for an unknown
    // option, 2 for an unknown suboption or 3 for a refused value. The last 00 pads to an even
    // length.
    struct Case {
        const char* what;
        std::string blocks;
        u8 nameAnswer;
        std::string call;
        std::string response;  // the response block
    } const cases[] = {
        {"name temporary", "02 02 00 08 00 00 6c 69 6e 65 2d 37", 1, "name line-7 0", "05 04 00 03 02 02 00 00"},
        {"name permanent", "02 02 00 08 00 01 6c 69 6e 65 2d 37", 1, "name line-7 1", "05 04 00 03 02 02 00 00"},
        {"name refused", "02 02 00 06 00 01 2d 62 61 64", 0, "name -bad 1", "05 04 00 03 02 02 03 00"},
        {"ip", "01 02 00 0e 00 01 0a 00 00 05 ff ff ff 00 0a 00 00 01", 1, "ip 167772165 4294967040 167772161 1",
         "05 04 00 03 01 02 00 00"},
        {"signal", "05 03 00 04 00 00 01 00", 1, "blink", "05 04 00 03 05 03 00 00"},
        {"reset to factory", "05 06 00 02 00 00", 1, "reset", "05 04 00 03 05 06 00 00"},
        {"unknown option", "07 01 00 02 00 00", 1, "", "05 04 00 03 07 01 01 00"},
        {"unknown suboption", "02 09 00 02 00 00", 1, "", "05 04 00 03 02 09 02 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_seen = Seen{};
        // Set after the reset above, which would put the accepting answer back.
        g_seen.nameAnswer = c.nameAnswer;
        const std::vector<u8> block = hex(c.blocks);
        char length[8];
        // Writes the data length as two hex bytes: the 12-byte name block gives 00 0c.
        std::snprintf(length, sizeof length, "%02x %02x", static_cast<unsigned>(block.size() >> 8),
                      static_cast<unsigned>(block.size() & 0xFF));
        ASSERT_TRUE(run(kDevice + kRequester + "88 92 fe fd 04 00 00 00 00 07 00 00 " + length + " " + c.blocks));
        // For unknown options no callback may run, so the recorded list must be empty.
        EXPECT_EQ(g_seen.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
        std::vector<u8> expected = hex(kRequester + kDevice + "88 92 fe fd 04 01 00 00 00 07 00 00 00 08" + c.response);
        // Short replies are filled with zeros to 60 bytes, the smallest Ethernet frame without its
        // checksum. Here 14 + 12 + 8 = 34 bytes are used.
        expected.resize(60, 0);
        EXPECT_EQ(reply_, expected);
    }
}

TEST_F(Dcp, GetAnswersTheAskedBlocks) {
    ASSERT_TRUE(run(kDevice + kRequester + "88 92 fe fd 03 00 00 00 00 09 00 00 00 04 02 02 02 09"));
    // An unsupported item does not spoil the rest: the name comes back as a 14-byte block and 02
    // 09 as an 8-byte error block, together 0x16 = 22.
    std::vector<u8> expected = hex(kRequester + kDevice +
                                   "88 92 fe fd 03 01 00 00 00 09 00 00 00 16"
                                   "02 02 00 0a 00 00 66 65 6e 6c 6f 64 61 78"
                                   "05 04 00 03 02 09 02 00");
    expected.resize(60, 0);
    EXPECT_EQ(reply_, expected);
}

TEST_F(Dcp, FramesNotForTheDeviceOrMalformedGetNoAnswer) {
    // A valid Identify for all stations, so the changed destination address alone must silence the
    // first frame.
    const std::string identify = "88 92 fe fe 05 00 00 00 00 2a 00 01 00 04 ff ff 00 00";
    const std::string frames[] = {
        "02 00 00 00 00 77 " + kRequester + identify,                                       // another device
        kDevice + kRequester + "08 00 fe fe 05 00 00 00 00 2a 00 01 00 04 ff ff 00 00",     // not DCP
        kMulticast + kRequester + "88 92 fe fe 05 01 00 00 00 2a 00 01 00 04 ff ff 00 00",  // a response
        kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 2a 00 01 00 09 ff ff 00 00",  // data past the frame
        kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 2a 00 01 00 05 ff ff 00 00",  // one byte past the frame
        kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 2a 00 01 00 04 ff ff 00 09",  // block past the data
        kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 2a 00 01 00 04 ff ff 00 01",  // one byte past the data
        kMulticast + kRequester + "88 92 fe fe 05 00 00 00 00 2a 00 01 00 00",              // no filter
        kMulticast + kRequester + "88 92 fe fd 04 00 00 00 00 2a 00 01 00 00",              // Set by multicast
    };
    for (const std::string& f : frames) EXPECT_FALSE(run(f)) << f;
    EXPECT_TRUE(g_seen.calls.empty());
    // Every cut of a Set request is refused or answered, never read past its end.
    const std::vector<u8> set =
        hex(kDevice + kRequester + "88 92 fe fd 04 00 00 00 00 07 00 00 00 0c 02 02 00 08 00 01 6c 69 6e 65 2d 37");
    // Every length from 0 to one byte short of the whole request. The copy has exactly that size,
    // so a read past its end leaves the buffer and a memory checker can catch it. The complete
    // request is not tried, hence no callback may run.
    for (std::size_t n = 0; n < set.size(); ++n) {
        std::vector<u8> cut(set.begin(), set.begin() + static_cast<long>(n));
        dcp::handle(cut.data(), cut.size(), id_, &kCallbacks, &reply_, &changes_);
    }
    EXPECT_TRUE(g_seen.calls.empty());
}

// Answers that would not fit one Ethernet frame could not be sent: such requests are answered as
// unsupported, and the reply's data length never wraps.
TEST_F(Dcp, RequestsWhoseAnswerExceedsAFrameGetAnUnsupportedAnswer) {
    // The request is 1400 bytes of data, 0x578, and fits a frame, while its full answer would need
    // 700 x 14 = 9800.
    std::string gets, sets;
    for (int n = 0; n < 700; ++n) gets += " 02 02";        // the station name, 14 bytes an answer
    // 370 x 4 = 1480 bytes, 0x5c8, against 370 x 8 = 2960 for the answer.
    for (int n = 0; n < 370; ++n) sets += " 07 01 00 00";  // empty blocks, 8 bytes an answer
    for (const std::string& request : {"03" + std::string(" 00 00 00 00 09 00 00 05 78") + gets,
                                       "04" + std::string(" 00 00 00 00 07 00 00 05 c8") + sets}) {
        ASSERT_TRUE(run(kDevice + kRequester + "88 92 fe fd " + request));
        // 1514 is the 14-byte Ethernet header plus 1500 bytes of payload.
        EXPECT_LE(reply_.size(), 1514u);
        ASSERT_GE(reply_.size(), 18u);
        EXPECT_EQ(reply_[17], 5);                    // service type: not supported
        EXPECT_EQ(reply_[24] << 8 | reply_[25], 0);  // no blocks
    }
}

TEST_F(Dcp, MalformedSetBlocksGetAnUnsupportedAnswer) {
    // The block claims 8 bytes, but the data ends right after its head. Unlike a malformed
    // Identify, this request to the device itself does get an answer.
    ASSERT_TRUE(run(kDevice + kRequester + "88 92 fe fd 04 00 00 00 00 07 00 00 00 04 02 02 00 08"));
    ASSERT_GE(reply_.size(), 18u);
    EXPECT_EQ(reply_[17], 5);  // service type: not supported
}

}  // namespace
