// The byte images of load_be/store_be and load_le/store_le, whatever the host's order.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "base/be.h"

namespace {

// Checks endian stores and loads for unsigned, signed and floating types from one table. A row
// holds the value's big-endian bytes, while the value itself lives only inside two closures built
// by make, so types of different widths fit one Case type. The test takes each row in both orders,
// storing first and then loading from those same bytes, so the load check depends on the store
// before it.
struct Case {
    const char* name;
    std::vector<u8> big;  // the value's bytes, most significant first
    std::function<void(u8* dst, bool little)> store;
    std::function<bool(const u8* src, bool little)> loads_back;
};

template <typename T>
Case make(const char* name, T value, std::vector<u8> big) {
    // The closures capture the value by copy, so they stay usable after make has returned.
    return {name, std::move(big),
            [value](u8* dst, bool little) { little ? store_le<T>(dst, value) : store_be<T>(dst, value); },
            [value](const u8* src, bool little) { return (little ? load_le<T>(src) : load_be<T>(src)) == value; }};
}

TEST(ByteOrder, BigAndLittleImagesOfEachWidth) {
    const std::array cases = {
        make<u8>("u8", 0xA5, {0xA5}),
        make<u16>("u16", 0x1234, {0x12, 0x34}),
        make<i16>("i16", -2, {0xFF, 0xFE}),
        make<u32>("u32", 0x01020304u, {0x01, 0x02, 0x03, 0x04}),
        make<u64>("u64", 0x0102030405060708ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
        make<f32>("f32", 1.0f, {0x3F, 0x80, 0x00, 0x00}),
        make<f64>("f64", -2.0, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
    };
    for (const Case& c : cases) {
        for (const bool little : {false, true}) {
            std::vector<u8> expected = c.big;
            // The little-endian image is the big one reversed: 12 34 for 0x1234 becomes 34 12.
            if (little) expected.assign(c.big.rbegin(), c.big.rend());
            // One byte of slack on each side shows an unaligned store that writes too much.
            std::vector<u8> out(c.big.size() + 2, 0xEE);
            c.store(out.data() + 1, little);
            EXPECT_EQ(std::vector<u8>(out.begin() + 1, out.end() - 1), expected) << c.name << (little ? " le" : " be");
            EXPECT_EQ(out.front(), 0xEE) << c.name;
            EXPECT_EQ(out.back(), 0xEE) << c.name;
            EXPECT_TRUE(c.loads_back(out.data() + 1, little)) << c.name << (little ? " le" : " be");
        }
    }
}

}  // namespace
