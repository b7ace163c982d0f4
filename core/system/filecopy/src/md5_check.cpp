/*
 * Digests a file piece by piece with OpenSSL and compares the result as text. checkFileMd5 only
 * takes the expected word from the side file and leaves the comparison and its messages to
 * checkMd5.
 */
#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filecopy/file_copy.h"
#include "ios/ios.h"

namespace {

constexpr std::size_t kPiece = 5120;
constexpr std::size_t kDigestText = 32;

// Lets the unique_ptr free the context however checkMd5 returns.
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

int checkMd5(const char* path, const char* expected) {
    if (path == nullptr || expected == nullptr) return 0;
    const int fd = ios::iosOpen(path, O_RDONLY);
    if (fd < 0) return 0;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    auto piece = std::make_unique<char[]>(kPiece);
    // Only a read of 0 is the end: a short piece may be followed by more.
    long n = 0;
    while (ok && (n = ios::iosRead(fd, piece.get(), kPiece)) > 0)
        ok = EVP_DigestUpdate(ctx.get(), piece.get(), static_cast<std::size_t>(n)) == 1;
    ios::iosClose(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // ok is false after a failed set-up or update and n is negative after a read error, so the
    // digest of a partly read file is never compared.
    if (!ok || n < 0 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        std::printf("An unknown error occurred processing the MD5 results\n");
        return 0;
    }
    if (length != 16) {
        std::printf("MD5 Mismatch %s [%s]\n", path, expected);
        std::printf("Calculated MD5 does not match expected length!\n");
        return 0;
    }
    char text[kDigestText + 1];
    // Byte i fills characters 2i and 2i + 1: 0x0A at i = 1 puts "0A" at 2 and 3. The last
    // terminator lands at index 32, the end of text.
    for (unsigned i = 0; i < length; ++i) std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    // The comparison heeds case, so a digest written with lower-case letters does not match.
    if (std::strlen(expected) >= kDigestText && std::strncmp(text, expected, kDigestText) == 0) return 1;
    std::printf("MD5 Mismatch %s [%s]\n", path, expected);
    std::printf("Calculated:%s\n", text);
    return 0;
}

int checkFileMd5(const char* path) {
    if (path == nullptr) return 0;
    const std::string side = std::string(path) + ".md5";
    const int fd = ios::iosOpen(side.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    char head[512] = "";
    // One byte less than the buffer is read, so the zero filling still ends the text for sscanf.
    const long n = ios::iosRead(fd, head, sizeof head - 1);
    ios::iosClose(fd);
    char word[100] = "";
    if (n <= 0 || std::sscanf(head, "%99s", word) != 1) return 0;
    return checkMd5(path, word);
}
