// Device data of the credential encryption read from the parameter database: value sizes by type,
// the stored bytes, the register of each parameter, and the key's dependence on them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blockgen/network.h"
#include "blockgen/qv_instrument.h"
#include "device_data/read_device_data.h"
#include "encryption/device_idm_encryption.h"
#include "model/instances.h"
#include "param/param_access.h"
#include "slave/modbus_tab.h"

namespace {

// Checks how parameters become input for the credential key: their size, their stored bytes and
// their Modbus register, and then that a message stops opening when such a value changes. The
// tests write straight into the blocks' storage through the pointer helpers and read back through
// the device data functions, addressing each parameter by its CISP. Block storage, the register
// lookup and the encryption's data source are global, so the tests that install a lookup or a
// source remove it at the end.
constexpr CISP kEncryptionNonce = make_cisp(qv_instrument_CLASS_ID, 0, 3, 19);
constexpr CISP kPasswordExpires = make_cisp(qv_instrument_CLASS_ID, 0, 3, 20);
constexpr CISP kDnsEnable = make_cisp(network_CLASS_ID, 0, 1, 3);
constexpr CISP kMacText = make_cisp(network_CLASS_ID, 0, 1, 5);
constexpr CISP kName = make_cisp(qv_instrument_CLASS_ID, 0, 4, 0);
constexpr CISP kSecurityRevision = make_cisp(qv_instrument_CLASS_ID, 0, 4, 10);

// Gives the live non-volatile data, not a copy: what a test stores here is what the next read
// returns. The security revision is in the RAM part instead, hence the second helper.
qv_instrument_nv_t* instrument() {
    return reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(make_block_key(qv_instrument_CLASS_ID, 0)));
}
qv_instrument_ram_t* instrument_ram() {
    return reinterpret_cast<qv_instrument_ram_t*>(exe_get_RAM_data(make_block_key(qv_instrument_CLASS_ID, 0)));
}
network_ram_t* network() {
    return reinterpret_cast<network_ram_t*>(exe_get_RAM_data(make_block_key(network_CLASS_ID, 0)));
}

// Stores one character per 16-bit unit and zeroes the rest of the field, so nothing of an earlier,
// longer text remains. The text must fit the field.
void set_mac(const char* text) {
    char16be* mac = network()->mac;
    std::size_t n = 0;
    for (; text[n] != '\0'; ++n) mac[n] = static_cast<u16>(text[n]);
    for (; n < std::size(network()->mac); ++n) mac[n] = 0;
}

TEST(DeviceData, SizesFollowTheTypeAndTextsTheirLengthInCharacters) {
    struct Case {
        CISP cisp;
        std::size_t size;
    } const cases[] = {{kEncryptionNonce, 4}, {kPasswordExpires, 2}, {kDnsEnable, 1}, {kMacText, 21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cisp);
        // The 99 is a marker that the call has to overwrite; a null buffer of size 0 asks for the
        // size alone, and the register pointer may be null too.
        std::size_t size = 99;
        EXPECT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(c.cisp, nullptr, 0, nullptr, &size), 1);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(encryption::read_device_data(c.cisp, nullptr, 0), c.size);
    }
    std::size_t size = 99;
    u16 reg = 7;
    // An unknown parameter returns 0 and leaves both outputs untouched, so the markers 99 and 7
    // survive.
    EXPECT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(CISP_NONE, nullptr, 0, &reg, &size), 0);
    EXPECT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(make_cisp(0x01, 0, 0, 0), nullptr, 0, &reg, &size), 0);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(reg, 7);
}

TEST(DeviceData, StoredBytesAreCopiedOnlyWhenTheyFit) {
    instrument()->encryption_nonce = 0x0A0B0C0D;
    u8 out[8] = {};
    std::size_t size = 0;
    // A buffer that is too small is not an error: the call returns 1 and reports 4, so the caller
    // must compare the size with its room before using the bytes.
    ASSERT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(kEncryptionNonce, out, 3, nullptr, &size), 1);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(out[0], 0);  // no room: nothing copied
    ASSERT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(kEncryptionNonce, out, sizeof out, nullptr, &size), 1);
    EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{0x0A, 0x0B, 0x0C, 0x0D}));  // big-endian, as stored

    set_mac("02:1A:2B:3C:4D:EF");
    u8 text[32] = {};
    // The size counts characters but is used as a byte count, so 21 bytes cover ten whole units
    // and the high byte of the eleventh. This is why text[0] is the zero high byte of the first
    // character and '0' comes second.
    ASSERT_EQ(encryption::read_device_data(kMacText, text, sizeof text), 21u);
    // The first 21 bytes of the stored 16-bit units.
    EXPECT_EQ(std::memcmp(text, PA_Get_Value_Pointer(kMacText), 21), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[1], '0');
    EXPECT_EQ(text[3], '2');
}

TEST(DeviceData, RegistersComeFromTheRegisterMap) {
    // The lookup is installed from outside; until then no parameter has a register.
    device_data_set_register_lookup(mbslave::register_of);
    for (CISP cisp : {kEncryptionNonce, kPasswordExpires, kSecurityRevision, kName}) {
        SCOPED_TRACE(cisp);
        u16 reg = 0;
        std::size_t size = 0;
        ASSERT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(cisp, nullptr, 0, &reg, &size), 1);
        ASSERT_NE(reg, DEVICE_DATA_NO_REGISTER);
        // Goes back from the register to its table entry, which must name the parameter we started
        // from. The check for a negative entry guards the index below.
        const int entry = locate_param_in_modbus_tab(reg);
        ASSERT_GE(entry, 0);
        EXPECT_EQ(modbus_tab[entry].cisp, cisp);
    }
    u16 reg = 0;
    std::size_t size = 0;
    // A missing register does not fail the call; only the register value tells.
    ASSERT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(kMacText, nullptr, 0, &reg, &size), 1);
    EXPECT_EQ(reg, DEVICE_DATA_NO_REGISTER);  // a parameter the map leaves out
    device_data_set_register_lookup(nullptr);
    // kName had a register in the loop above, so the marker here comes from the removed lookup
    // alone.
    ASSERT_EQ(DeviceIDMSymmetricEncryption_ReadDeviceData(kName, nullptr, 0, &reg, &size), 1);
    EXPECT_EQ(reg, DEVICE_DATA_NO_REGISTER);  // no map installed
}

// The instrument's own lists: a message made for one nonce or one security revision opens with no
// other.
TEST(DeviceData, TheDefaultKeyDependsOnTheNonceAndTheSecurityRevision) {
    encryption::set_credential_secrets(encryption::default_credential_secrets());
    // Nonce and parameters are read from the live blocks, so the changes below take effect without
    // another Initialise.
    encryption::set_device_data_source(
        {encryption::read_device_data, [] { return static_cast<u32>(instrument()->encryption_nonce.get()); }});
    DeviceIDMSymmetricEncryption_Initialise();
    instrument()->encryption_nonce = 41;
    instrument_ram()->security_rev = 7;
    u8 message[255];
    const std::size_t n = DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device("secret", 6, message, 255);
    ASSERT_GT(n, 0u);
    char clear[64];
    // Changes one value at a time and restores it before the next, so each refusal has a single
    // cause. The last decryption, with 7 and 41 back in place, shows that the message itself was
    // still good.
    instrument_ram()->security_rev = 8;
    EXPECT_EQ(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(message, n, clear, sizeof clear), nullptr);
    instrument_ram()->security_rev = 7;
    instrument()->encryption_nonce = 42;
    EXPECT_EQ(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(message, n, clear, sizeof clear), nullptr);
    instrument()->encryption_nonce = 41;
    ASSERT_NE(DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(message, n, clear, sizeof clear), nullptr);
    EXPECT_STREQ(clear, "secret");
    encryption::set_device_data_source({});
}

}  // namespace
