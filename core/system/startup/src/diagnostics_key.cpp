// The diagnostics key check of mode.txt.
#include "startup/diagnostics_key.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "ios/ios.h"

namespace {

// Decides whether a file holds the expected key by hashing its first word and comparing the digest
// with a reference. Path and reference are parameters, so the same check runs over other files; a
// file that is missing, malformed or different gives 0, and only a match gives 1.
constexpr std::size_t kKeyTokenLength = 38;
constexpr const char* kKeyFile = "/usb0/mode.txt";

// SHA-256 of the diagnostics key token; the token itself is not kept in the instrument.
constexpr u8 kDiagnosticsKeyDigest[32] = {0x76, 0xa5, 0xbc, 0x30, 0x77, 0x85, 0xce, 0xab, 0x1c, 0xfa, 0x78,
                                          0xa7, 0x62, 0xeb, 0x16, 0xbc, 0x12, 0x36, 0xb2, 0xc8, 0x31, 0xcb,
                                          0x6d, 0x97, 0x90, 0xe5, 0x3e, 0x00, 0xab, 0xe8, 0x0a, 0x04};

bool sha256(const char* data, std::size_t length, u8 out[32]) {
    unsigned int size = 0;
    return EVP_Digest(data, length, out, &size, EVP_sha256(), nullptr) == 1 && size == 32;
}

}  // namespace

int diagnostics_key_check(const char* path, const u8 reference[32]) {
    std::FILE* file = ios::iosFopen(path, "r");
    if (file == nullptr) return 0;
    // Room for the 39 characters the scan may read and a null. That is one more than a token has,
    // so a longer word shows up as length 39 and is refused instead of being cut to fit.
    char token[40] = {};
    const int read = std::fscanf(file, "%39s", token);
    std::fclose(file);
    if (read != 1 || std::strlen(token) != kKeyTokenLength || token[0] != '{' || token[kKeyTokenLength - 1] != '}') {
        return 0;
    }
    u8 digest[32];
    if (!sha256(token, kKeyTokenLength, digest)) return 0;
    return std::memcmp(digest, reference, sizeof digest) == 0 ? 1 : 0;
}

int diagnostics_key_present() { return diagnostics_key_check(kKeyFile, kDiagnosticsKeyDigest); }
