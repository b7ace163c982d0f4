// mode.txt on the USB stick through the diagnostics key check, against a reference digest whose
// token is known here: the check must hold exactly when the file's first word is that token.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ios/ios.h"
#include "startup/diagnostics_key.h"

namespace {

constexpr const char* kPath = "/usb0/mode.txt";
constexpr const char* kToken = "{0123456789abcdef0123456789abcdef0123}";
// sha256sum of kToken.
constexpr u8 kDigest[32] = {0xb2, 0x1c, 0x73, 0xb1, 0x5c, 0xe5, 0x33, 0x0b, 0xca, 0x41, 0x48,
                            0xb1, 0x2c, 0xea, 0xc5, 0xb2, 0xd4, 0x6d, 0x28, 0xdd, 0x54, 0x68,
                            0xbf, 0x14, 0x59, 0x96, 0xbf, 0x40, 0xe7, 0xbb, 0xe2, 0x26};

std::string hostFile() {
    static const std::string path = [] {
        char folder[] = "/tmp/mode_txt_fuzz.XXXXXX";
        if (mkdtemp(folder) == nullptr || ios::iosMountFolder("/usb0", folder, 0) != 0) std::abort();
        const std::optional<std::string> host = ios::iosHostPath(kPath);
        if (!host) std::abort();
        return *host;
    }();
    return path;
}

// The first word as the check reads it: blanks skipped, at most 39 characters, ended by a zero byte.
std::string firstWord(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && std::isspace(data[i]) != 0) ++i;
    std::string word;
    while (i < size && word.size() < 39 && std::isspace(data[i]) == 0) word += static_cast<char>(data[i++]);
    return word.substr(0, word.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(hostFile().c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    const bool accepted = diagnostics_key_check(kPath, kDigest) == 1;
    if (accepted != (firstWord(data, size) == kToken)) std::abort();
    return 0;
}
