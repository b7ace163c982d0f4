// Sample compression and alarm record choice against hand-made byte strings.
#include <gtest/gtest.h>

#include <bit>

#include "history/uhh_file_codec.h"

using namespace history;

namespace {

using Bytes = std::vector<u8>;

// Checks the sample and alarm codec byte for byte. A sample row gives a layout, the values before
// and after, and the bytes the change must become. The encoder runs from the old state to produce
// those bytes, and the decoder runs on the expected bytes from a second copy of that state. Both
// states must then agree, because a sample is coded against the one before it. The alarm rows are
// checked on the writing side alone, starting from a freshly reset state.
UhhPointLayout point(bool isDouble, u8 n, bool minMax = false) { return {{minMax, isDouble, n}, 0.0}; }

struct SampleCase {
    const char* name;
    UhhLayout layout;
    std::vector<UhhValueIn> before, after;
    Bytes expected;
};

TEST(UhhSample, CompressionTable) {
    const f32 oneUp = std::bit_cast<f32>(0x3F800100u);  // 1.0f with its third byte changed
    // Only the eighth byte differs from 1.0 (3F F0 00 00 00 00 00 01), so the change exists only
    // at the full stored width of 8.
    const f64 oneLast = std::bit_cast<f64>(0x3FF0000000000001ull);
    const SampleCase cases[] = {
        {"unchanged, odd value count",
         {{point(false, 4), point(false, 4), point(false, 4)}},
         {{1, 0, 4}, {2, 0, 4}, {3, 0, 4}},
         {{1, 0, 4}, {2, 0, 4}, {3, 0, 4}},
         {0xFF, 0x00, 0x00, 0x2A}},
        {"n=3, third byte changed", {{point(false, 3)}}, {{1, 0, 4}}, {{oneUp, 0, 4}}, {0xFF, 0x01, 0x01, 0x2C}},
        {"n=8, last byte changed", {{point(true, 8)}}, {{1, 0, 4}}, {{oneLast, 0, 4}}, {0xFF, 0x01, 0x00, 0x01, 0x2C}},
        {"status of a first value", {{point(false, 4)}}, {{1, 0, 4}}, {{1, 3, 4}}, {0xFF, 0x08, 0x08, 0x03, 0x3D}},
        {"status of a second value",
         {{point(false, 4, true)}},
         {{1, 0, 4}, {2, 0, 4}},
         {{1, 0, 4}, {2, 5, 4}},
         {0xFF, 0x80, 0x05, 0xAF}},
        {"point state and status, odd nibbles",
         {{point(false, 4), point(false, 4), point(false, 4)}},
         {{1, 0, 4}, {2, 0, 4}, {3, 0, 4}},
         {{1, 1, 4}, {2, 0, 4}, {3, 0, 5}},
         {0xFF, 0x08, 0x08, 0x18, 0x01, 0x53}},
        {"n=8, two bytes changed",
         {{point(true, 8)}},
         {{1, 0, 4}},
         {{std::bit_cast<f64>(0x3FF0000000000101ull), 0, 4}},
         {0xFF, 0x01, 0x01, 0x01, 0x2D}},
    };
    for (const auto& c : cases) {
        UhhGroupState state;
        uhhLoadState(c.layout, c.before, &state);
        Bytes out;
        UhhEncoder e(out);
        encodeSample(e, c.layout, c.after, &state);
        EXPECT_EQ(out, c.expected) << c.name;

        // The decoder gets its own state loaded from before. The encoder's state has already moved
        // on to the new sample and is no longer the base these bytes were coded against.
        UhhGroupState readState;
        uhhLoadState(c.layout, c.before, &readState);
        UhhReader r(c.expected);
        u16 id = 0;
        ASSERT_EQ(r.begin(&id), HistError::Ok) << c.name;
        ASSERT_TRUE(decodeSampleFields(r, c.layout, &readState)) << c.name;
        EXPECT_EQ(r.end(), HistError::Ok) << c.name;
        // The comparison is with the encoder's state and not with c.after, which shows that writer
        // and reader hold the same base for the next sample.
        EXPECT_EQ(readState.values, state.values) << c.name;
        EXPECT_EQ(readState.statuses, state.statuses) << c.name;
        EXPECT_EQ(readState.pointStates, state.pointStates) << c.name;
    }
}

TEST(UhhSample, ReaderRejectsByteCountsBeyondTheStoredWidth) {
    const UhhLayout layout{{point(false, 2)}};
    UhhGroupState state;
    state.reset(layout);
    const Bytes sample = {0xFF, 0x03, 0x01, 0x02, 0x03, 0x00};
    UhhReader r(sample);
    u16 id = 0;
    ASSERT_EQ(r.begin(&id), HistError::Ok);
    // The decoder has to fail here by itself: begin() has accepted the record, and end() is not
    // reached.
    EXPECT_FALSE(decodeSampleFields(r, layout, &state));
}

TEST(UhhAlarms, RecordChoice) {
    // Two alarms a point, so 6 points need 12 entries in each row's now.
    const UhhLayout layout{std::vector<UhhPointLayout>(6, point(false, 4))};  // 12 alarms
    struct Case {
        const char* name;
        std::vector<u8> now;
        Bytes expected;
    } cases[] = {
        {"no change", std::vector<u8>(12, 0), {}},
        {"one change", {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {0xFE, 0x17, 0x10, 0x03, 0x53}},
        {"alarms 5 and 9", {0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, {0xFE, 0x13, 0x10, 0x00, 0x04, 0x04, 0x54}},
        {"first and last", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, {0xFE, 0x13, 0x10, 0x01, 0x00, 0xC0, 0x0D}},
    };
    for (const auto& c : cases) {
        UhhGroupState state;
        state.reset(layout);
        Bytes out;
        UhhEncoder e(out);
        // With no change the call returns false and writes no byte. One change gives the record
        // that starts FE 17, two changes the one that starts FE 13, whether they lie at 5 and 9 or
        // at 0 and 11.
        EXPECT_EQ(encodeAlarms(e, 16, c.now, &state), !c.expected.empty()) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(state.alarms, c.now) << c.name;
    }
}

}  // namespace
