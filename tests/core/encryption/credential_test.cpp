// Credential encryption: known-answer vectors, the openssl command line as an oracle, round trips,
// tampering, size limits, Base64, and the nonce in the derived key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encryption/authenticated_encryption.h"
#include "encryption/device_idm_encryption.h"
#include "encryption/sha256_self_test.h"
#include "testsupport/command.h"

namespace {

using testsupport::commandOutput;

// Checks the credential encryption from the bottom up: HMAC and AES against published vectors and
// the openssl command, then whole messages, the text encodings, and last the device context that
// derives its own key. A message is the 16-byte vector, the zero-padded ciphertext and a 32-byte
// MAC over both, which is where the offsets and lengths in the tests come from. The primitive
// tests share only constant keys. The DeviceEncryption tests work on global secrets and a global
// data source, which the fixture installs before Initialise and resets afterwards.
std::string hex(const u8* bytes, std::size_t n) {
    std::vector<char> out(2 * n + 1);
    EXPECT_EQ(BinaryToHexString(bytes, n, out.data(), out.size()), 1);
    return out.data();
}

// The shell prints the command's path if it finds one; without that text the oracle part is
// skipped instead of failing.
bool have_openssl() { return commandOutput("command -v openssl").find("openssl") != std::string::npos; }

// Key and vector belong to the SP 800-38A example, so changing either one invalidates the expected
// first ciphertext block.
const u8 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const u8 kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 kMacKey[] = "mac key of the test";

TEST(CredentialCrypto, HmacKnownAnswers) {
    u8 d[32];
    const char* msg = "what do ya want for nothing?";
    // Lengths are passed explicitly, which keeps the terminators of message and key out of the
    // MAC.
    hmac_sha256(reinterpret_cast<const u8*>(msg), std::strlen(msg), reinterpret_cast<const u8*>("Jefe"), 4, d);
    EXPECT_EQ(hex(d, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");  // RFC 4231 case 2
    std::vector<u8> long_key(131, 0xaa);  // case 6: a key longer than a block is hashed first
    const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
    hmac_sha256(reinterpret_cast<const u8*>(big), std::strlen(big), long_key.data(), long_key.size(), d);
    EXPECT_EQ(hex(d, 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(CredentialCrypto, Sha256SelfTestPassesOnFipsVectors) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(TempRegressionTest_SHA256());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SHA256 regression test passed\n");
}

TEST(CredentialCrypto, AesCbcFipsVectorAndOpensslOracle) {
    // NIST SP 800-38A F.2.1, first block.
    const u8 plain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                          0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    u8 msg[80];
    std::size_t len = 0;
    // Sixteen clear bytes fill one block exactly and get no extra padding block: 16 + 16 + 32 =
    // 64. The MAC key length leaves out the terminator so that openssl can be given the same key
    // as plain text below.
    ASSERT_EQ(AE_Encrypt(nullptr, kKey, 16, kIv, plain, 16, kMacKey, sizeof kMacKey - 1, msg, sizeof msg, &len), 1);
    ASSERT_EQ(len, 64u);
    EXPECT_EQ(hex(msg + 16, 16), "7649abac8119b246cee98e9b12e9197d");
    // The skip returns from the test here, so the vector check has to come first to run on
    // machines without openssl.
    if (!have_openssl()) GTEST_SKIP() << "openssl command line missing: oracle part skipped";
    const std::string clear = "Engineer password!";  // 18 bytes: two blocks, zero padded
    ASSERT_EQ(AE_Encrypt(nullptr, kKey, 16, kIv, reinterpret_cast<const u8*>(clear.data()), clear.size(), kMacKey,
                         sizeof kMacKey - 1, msg, sizeof msg, &len),
              1);
    ASSERT_EQ(len, 80u);
    // With -nopad openssl takes whole blocks only, so printf adds the 14 zero bytes that bring 18
    // up to 32. Stripping blanks and newlines from od's output gives the same lowercase form as
    // hex().
    const std::string cipher = commandOutput(
        "printf 'Engineer password!\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0' | openssl enc "
        "-aes-128-cbc -nopad -K " +
        hex(kKey, 16) + " -iv " + hex(kIv, 16) + " | od -An -tx1 | tr -d ' \\n'");
    EXPECT_EQ(cipher, hex(msg + 16, 32));
    // The MAC covers the vector and the ciphertext, 16 + 32 = 48 bytes, and is stored right behind
    // them at offset 48.
    const std::string mac = commandOutput("printf '%s' " + hex(msg, 48) +
                                          " | xxd -r -p | openssl dgst -sha256 -mac HMAC -macopt "
                                          "key:'mac key of the test' -r | cut -c1-64");
    EXPECT_EQ(mac.substr(0, 64), hex(msg + 48, 32));
}

TEST(CredentialCrypto, RoundTripSizesAndTampering) {
    u8 msg[1100];
    u8 out[1100];
    std::size_t len = 0;
    // The sizes sit on both sides of a block boundary, and 944 is the largest clear text accepted:
    // 59 blocks, a message of 992 bytes.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 20u, 944u}) {
        std::vector<u8> clear(n, 0x41);
        ASSERT_EQ(AE_Encrypt(nullptr, kKey, 16, kIv, clear.data(), n, kMacKey, 5, msg, sizeof msg, &len), 1) << n;
        // Rounds up to whole blocks: 17 bytes give 2 blocks and a length of 80. Empty input still
        // takes one block, so its length is 64.
        const std::size_t blocks = n == 0 ? 1 : (n + 15) / 16;
        EXPECT_EQ(len, 16 + 16 * blocks + 32);
        // The clear length is not handed back and the zero padding stays in the output, so only
        // the first n bytes are compared.
        ASSERT_EQ(AE_Decrypt(nullptr, kKey, 16, true, msg, len, kMacKey, 5, out, sizeof out), 1);
        if (n > 0) {
            EXPECT_EQ(std::memcmp(out, clear.data(), n), 0);
        }
    }
    std::vector<u8> too_long(945, 1);
    EXPECT_EQ(AE_Encrypt(nullptr, kKey, 16, kIv, too_long.data(), 945, kMacKey, 5, msg, sizeof msg, &len), 0);
    // Twenty bytes need two blocks, 16 + 32 + 32 = 80, so 79 is one byte short.
    EXPECT_EQ(AE_Encrypt(nullptr, kKey, 16, kIv, too_long.data(), 20, kMacKey, 5, msg, 79, &len), 0);  // output short

    ASSERT_EQ(
        AE_Encrypt(nullptr, kKey, 16, kIv, reinterpret_cast<const u8*>("secret"), 6, kMacKey, 5, msg, sizeof msg, &len),
        1);
    ASSERT_EQ(len, 64u);
    // Flips one bit in every byte in turn: 0 to 15 hit the vector, 16 to 31 the ciphertext, 32 to
    // 63 the MAC. Filling out with 0x55 first proves that the zeros found afterwards were written
    // by the refused call.
    for (std::size_t i = 0; i < len; ++i) {
        u8 bad[64];
        std::memcpy(bad, msg, 64);
        bad[i] ^= 0x01;
        std::memset(out, 0x55, 16);
        EXPECT_EQ(AE_Decrypt(nullptr, kKey, 16, true, bad, 64, kMacKey, 5, out, sizeof out), 0) << i;
        for (int k = 0; k < 16; ++k) ASSERT_EQ(out[k], 0) << "plaintext left behind";
    }
    EXPECT_EQ(AE_Decrypt(nullptr, kKey, 16, true, msg, 63, kMacKey, 5, out, sizeof out), 0);
    // The output must hold the padded block, 16 bytes here, although the clear text has only 6.
    EXPECT_EQ(AE_Decrypt(nullptr, kKey, 16, true, msg, 64, kMacKey, 5, out, 15), 0);          // output short
    EXPECT_EQ(AE_Decrypt(nullptr, kKey, 16, true, msg, 64, kMacKey, 4, out, sizeof out), 0);  // other MAC key
    // Without a vector: 48 bytes is the smallest message.
    ASSERT_EQ(
        AE_Encrypt(nullptr, kKey, 16, nullptr, reinterpret_cast<const u8*>("x"), 1, kMacKey, 5, msg, sizeof msg, &len),
        1);
    EXPECT_EQ(len, 48u);
    // The false argument must match how the message was made: it says that no vector precedes the
    // ciphertext.
    EXPECT_EQ(AE_Decrypt(nullptr, kKey, 16, false, msg, 48, kMacKey, 5, out, sizeof out), 1);
    EXPECT_EQ(out[0], 'x');
}

TEST(CredentialCrypto, Base64AndHex) {
    // Malformed text (a missing character, padding in the middle, a foreign character) gives 0,
    // the same result as empty text, so a caller cannot tell the two apart.
    struct Case {
        const char* text;
        std::size_t bytes;
    } cases[] = {{"TWFu", 3}, {"TWE=", 2}, {"TQ==", 1}, {"TWFuTWE=", 5}, {"TWFuTQ==", 4}, {"", 0},
                 {"TWF", 0},  {"TW=u", 0}, {"T*Fu", 0}, {"====", 0},     {"TQ=A", 0}};
    for (const Case& c : cases) {
        u8 out[16];
        EXPECT_EQ(Base64ToBinary(c.text, out, sizeof out), c.bytes) << c.text;
    }
    u8 out[2];
    EXPECT_EQ(Base64ToBinary("TWFu", out, 2), 0u);  // would not fit
    char text[9];
    // Four characters and the terminator need 5 bytes; a buffer of 4 is refused below.
    EXPECT_EQ(BinaryToBase64(reinterpret_cast<const u8*>("Man"), 3, text, 5), 1);
    EXPECT_STREQ(text, "TWFu");
    EXPECT_EQ(BinaryToBase64(reinterpret_cast<const u8*>("Ma"), 2, text, 4), 0);
    std::vector<u8> bytes(300);
    // The factor 37 is odd, so the first 256 entries run through every byte value once. The 300
    // bytes become 400 characters plus a terminator.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 37);
    std::vector<char> b64(401);
    ASSERT_EQ(BinaryToBase64(bytes.data(), bytes.size(), b64.data(), b64.size()), 1);
    std::vector<u8> back(300);
    EXPECT_EQ(Base64ToBinary(b64.data(), back.data(), back.size()), 300u);
    EXPECT_EQ(back, bytes);
    u8 h[4];
    // Digits are taken in pairs in either case; the odd fifth digit is dropped, leaving 2 bytes.
    EXPECT_EQ(HexStringToBinary("0aFf7", h, 4), 2u);
    EXPECT_EQ(h[1], 0xFF);
    char hs[5];
    EXPECT_EQ(BinaryToHexString(h, 2, hs, 5), 1);
    EXPECT_STREQ(hs, "0aff");
    EXPECT_EQ(BinaryToHexString(h, 2, hs, 4), 0);
}

class DeviceEncryption : public ::testing::Test {
protected:
    // Shared by all tests of the fixture and not reset by SetUp, so a test that changes it must
    // put it back.
    static inline u32 nonce = 0x1234;
    // Stands in for the parameter database with a single known parameter. It returns the size even
    // when nothing is copied, so a null buffer asks for the size.
    static std::size_t read(CISP cisp, u8* out, std::size_t size) {
        if (cisp != 0x42000101u) return 0;
        if (out != nullptr && size >= 4) std::memcpy(out, "SN42", 4);
        return 4;
    }
    void SetUp() override {
        auto secrets = encryption::default_credential_secrets();
        secrets.writing.parameters = {0x42000101u};
        encryption::set_credential_secrets(secrets);
        // The nonce is fetched through a function, so a later change takes effect without another
        // Initialise.
        encryption::set_device_data_source({read, [] { return nonce; }});
        DeviceIDMSymmetricEncryption_Initialise();
    }
    void TearDown() override {
        encryption::set_credential_secrets(encryption::default_credential_secrets());
        encryption::set_device_data_source({});
    }
};

TEST_F(DeviceEncryption, PasswordRoundTripAndSize) {
    u8 msg[255];
    // Twenty characters take two blocks, hence 80 bytes; Base64 turns these into 27 groups of 4,
    // 108 characters.
    const std::size_t n =
        DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device("abcdefghijklmnopqrst", 20, msg, sizeof msg);
    ASSERT_EQ(n, 80u);
    char b64[200];
    ASSERT_EQ(BinaryToBase64(msg, n, b64, sizeof b64), 1);
    EXPECT_EQ(std::strlen(b64), 108u);
    char clear[255];
    ASSERT_NE(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(msg, n, clear, sizeof clear), nullptr);
    EXPECT_STREQ(clear, "abcdefghijklmnopqrst");
    char small[6];
    // A short buffer truncates the text and still terminates it: 6 bytes hold five characters.
    // AE_Decrypt, in contrast, refuses a short output.
    ASSERT_NE(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(msg, n, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "abcde");
    // The two contexts do not open each other's messages.
    EXPECT_EQ(DeviceIDMSymmetricEncryption_Decrypt_For_Reading_From_Device(msg, n, clear, sizeof clear), nullptr);
    // Two encryptions of one password differ (random vector).
    u8 again[255];
    ASSERT_EQ(
        DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device("abcdefghijklmnopqrst", 20, again, sizeof again),
        80u);
    // The first 16 bytes are the vector.
    EXPECT_NE(std::memcmp(msg, again, 16), 0);
}

TEST_F(DeviceEncryption, ARaisedNonceOrOtherDeviceDataRefusesAnOldMessage) {
    u8 msg[255];
    const std::size_t n = DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device("pw", 2, msg, sizeof msg);
    ASSERT_GT(n, 0u);
    char clear[32];
    ++nonce;  // after a check the instrument raises its nonce: the captured message is stale
    EXPECT_EQ(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(msg, n, clear, sizeof clear), nullptr);
    --nonce;
    // Opening again under the old nonce shows that the nonce alone caused the refusal.
    EXPECT_NE(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(msg, n, clear, sizeof clear), nullptr);
    auto secrets = encryption::credential_secrets();
    secrets.writing.key_suffix[0] ^= 1;
    encryption::set_credential_secrets(secrets);
    // Changed secrets are followed by a new Initialise, in the same order as in SetUp.
    DeviceIDMSymmetricEncryption_Initialise();
    EXPECT_EQ(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(msg, n, clear, sizeof clear), nullptr);
}

TEST_F(DeviceEncryption, KeyDerivationMatchesItsDefinition) {
    CDeviceIDMSymmetricEncryption ctx;
    ctx.Initialise(encryption::credential_secrets().writing, 1);
    ctx.SetNounce(0xAB);
    u8 key[16];
    ASSERT_TRUE(ctx.GenerateKey(key, 16, true));
    const auto& s = encryption::credential_secrets().writing;
    // The nonce enters as uppercase hex, padded with blanks to 8 characters. The parameter's bytes
    // and the 16-byte suffix follow, 28 bytes in all; the key is the first 16 bytes of their HMAC.
    std::string input = "      AB";
    input += "SN42";
    input.append(s.key_suffix.data(), 16);
    u8 digest[32];
    hmac_sha256(reinterpret_cast<const u8*>(input.data()), input.size(), reinterpret_cast<const u8*>(s.mac_text.data()),
                16, digest);
    EXPECT_EQ(std::memcmp(key, digest, 16), 0);
    u8 no_nonce[16];
    ASSERT_TRUE(ctx.GenerateKey(no_nonce, 16, false));
    EXPECT_NE(std::memcmp(key, no_nonce, 16), 0);
    // A key is cut from one 32-byte digest, so 33 bytes cannot be supplied.
    EXPECT_FALSE(ctx.GenerateKey(key, 33, true));
    // Each unit packs two characters, high byte first: 0x5457 is "TW". The zero unit ends the
    // text.
    const u16 units[] = {0x5457, 0x4675, 0x5451, 0x3D3D, 0};
    char packed[16];
    DeviceIDMSymmetricEncryption_unicode_to_char(packed, sizeof packed, units, 8);
    EXPECT_STREQ(packed, "TWFuTQ==");
}

}  // namespace
