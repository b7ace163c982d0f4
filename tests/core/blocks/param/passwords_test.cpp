// Clear-text RAM copies of stored passwords.
#include <array>

#include "fixture_class.h"
#include "param/passwords.h"
#include "scrambler/scrambler.h"

namespace fx {
namespace {

using PasswordsTest = ParamTest;

TEST_F(PasswordsTest, StartUpDecodesEveryRegisteredCopy) {
    const std::array<char16be, 4> clear{u16{'a'}, u16{'b'}, u16{'c'}, 0};
    std::array<char16be, 40> stored{};
    ASSERT_NE(SimpleEncryptionEncrypt(std::span<const char16be>(clear.data(), 3), stored), nullptr);
    std::array<char16be, 21> copy{};
    // The filler makes sure that the terminator expected at index 3 was written by the decoding
    // and was not there before.
    copy.fill(u16{'?'});
    ASSERT_TRUE(register_password_copy({0xEA000203u, stored.data(), stored.size(), copy.data(), copy.size()}));
    std::array<char16be, 4> orphan{};
    // This copy has room for exactly "abc" and its terminator, although the stored field is much
    // longer.
    ASSERT_TRUE(register_password_copy({CISP_NONE, stored.data(), stored.size(), orphan.data(), orphan.size()}));
    initialise_RAM_passwords();
    EXPECT_EQ(copy[0], u16{'a'});
    EXPECT_EQ(copy[2], u16{'c'});
    EXPECT_EQ(copy[3], 0);
    EXPECT_EQ(orphan[3], 0);  // bounded by the clear field
    EXPECT_EQ(get_RAM_password_address(0xEA000203u), copy.data());
    EXPECT_EQ(get_RAM_password_address(0xEA000206u), nullptr);
    // A copy was registered under CISP_NONE and decoded, yet it cannot be looked up by that
    // address.
    EXPECT_EQ(get_RAM_password_address(CISP_NONE), nullptr);
}

// TearDown empties the table after each test, so exactly MAX_PASSWORD_COPIES entries fit here and
// the next is refused.
TEST_F(PasswordsTest, TableIsBounded) {
    std::array<char16be, 4> buf{};
    for (std::size_t k = 0; k < MAX_PASSWORD_COPIES; ++k) {
        ASSERT_TRUE(register_password_copy({static_cast<CISP>(k), buf.data(), buf.size(), buf.data(), buf.size()}));
    }
    EXPECT_FALSE(register_password_copy({99, buf.data(), buf.size(), buf.data(), buf.size()}));
}

}  // namespace
}  // namespace fx
