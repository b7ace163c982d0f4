// "Password Encrypted" as a master writes it: Base64 packed two characters per unit into the
// field, decoded and decrypted by the check task. The first byte chooses the field (login, signing,
// authorising) and the form of the rest: the field's text as given, or a clear text encrypted with
// the instrument's key the way the PC tool does (so the decryption runs past the MAC check) with
// one of its characters replaced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "encryption/authenticated_encryption.h"
#include "encryption/device_idm_encryption.h"
#include "fuzz_board.h"
#include "password_check/password_check.h"

namespace {

std::string encrypted(const std::uint8_t* clear, std::size_t size) {
    DeviceIDMSymmetricEncryption_Initialise();
    g_DeviceIDMSymmetricEncryption_HasBeenInitialised = true;
    u8 message[255];
    const std::size_t n = DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device(
        reinterpret_cast<const char*>(clear), size, message, sizeof message);
    char text[400] = {};
    if (n == 0 || BinaryToBase64(message, n, text, sizeof text) != 1) return {};
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    static auto ram = std::make_unique<qv_instrument_ram_t>();
    if (size < 3) return 0;
    const u8 kind = data[0] % 3;
    std::string text;
    if ((data[0] & 0x80) != 0) {
        text = encrypted(data + 3, size - 3);
        if (!text.empty()) text[data[1] % text.size()] = static_cast<char>(data[2]);
    } else {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    std::memset(static_cast<void*>(ram.get()), 0, sizeof(qv_instrument_ram_t));
    char16be* field = kind == 1 ? ram->signing_password_encrypted
                                : (kind == 2 ? ram->authorising_password_encrypted : ram->password_encrypted);
    const std::size_t units = sizeof ram->password_encrypted / sizeof(char16be);
    for (std::size_t i = 0; i < units; ++i) {
        const u16 hi = 2 * i < text.size() ? static_cast<u8>(text[2 * i]) : 0;
        const u16 lo = 2 * i + 1 < text.size() ? static_cast<u8>(text[2 * i + 1]) : 0;
        field[i] = static_cast<u16>((hi << 8) | lo);
    }
    // No connection asked: the field is taken, decoded and decrypted, and no result is stored.
    checkEPasswordTask(0, kind, ram.get(), 0);
    for (std::size_t i = 0; i < units; ++i)
        if (field[i].get() != 0) __builtin_trap();  // the entry must never stay behind
    return 0;
}
