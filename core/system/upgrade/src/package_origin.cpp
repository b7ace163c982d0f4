/*
 * Decides whether a package may be installed by checking its detached signature against the keys
 * in the key folder. The folder is read again on each call, so a changed key counts from the next
 * call on. With keys present, the signature file is read first, then the package is hashed, and
 * the digest is tried against one key after another until one verifies. Failures inside the
 * helpers come back as plain false and end in a single refusal message.
 */
#include "upgrade/package_origin.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ios/ios.h"

namespace upgrading {
namespace {

constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kPiece = 64 * 1024;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The length test comes first because the subtraction would wrap for a name shorter than the tail.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A missing folder gives an empty list. A file that cannot be opened, holds no PEM public key or
// holds a key of another type is passed over, and the search goes on.
std::vector<Key> verifyingKeys() {
    std::vector<Key> keys;
    const ios::OpenDir dir = ios::iosOpenDir(kUpgradeKeyFolder);
    if (dir == nullptr) return keys;
    std::string name;
    while (ios::iosReadDir(dir.get(), &name) == 1) {
        if (!endsWith(name, ".pub")) continue;
        std::FILE* f = ios::iosFopen((std::string(kUpgradeKeyFolder) + "/" + name).c_str(), "r");
        if (f == nullptr) continue;
        Key key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) keys.push_back(std::move(key));
    }
    return keys;
}

// The package's SHA-512 digest, read in pieces so the package is never held whole.
bool packageDigest(const char* path, unsigned char digest[EVP_MAX_MD_SIZE], unsigned* length) {
    const int fd = ios::iosOpen(path, O_RDONLY);
    if (fd < 0) return false;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
    auto piece = std::make_unique<char[]>(kPiece);
    long n = 0;
    while (ok && (n = ios::iosRead(fd, piece.get(), kPiece)) > 0)
        ok = EVP_DigestUpdate(ctx.get(), piece.get(), static_cast<std::size_t>(n)) == 1;
    ios::iosClose(fd);
    // The loop also ends on a read error, where n is negative. Only n == 0 means the whole package
    // went into the digest.
    return ok && n == 0 && EVP_DigestFinal_ex(ctx.get(), digest, length) == 1;
}

bool readSignature(const std::string& path, unsigned char signature[kSignatureSize]) {
    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char extra = 0;
    // The file must hold exactly 64 bytes: the one-byte read after them has to find the end, so a
    // file of 65 bytes is refused.
    const bool ok =
        ios::iosRead(fd, reinterpret_cast<char*>(signature), kSignatureSize) == static_cast<long>(kSignatureSize) &&
        ios::iosRead(fd, &extra, 1) == 0;
    ios::iosClose(fd);
    return ok;
}

// No digest type is named because Ed25519 does its own hashing. The package's SHA-512 digest is
// the signed message itself. OpenSSL reports errors with values other than 1, so only 1 counts as
// verified.
bool verifies(EVP_PKEY* key, const unsigned char* signature, const unsigned char* digest, unsigned length) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature, kSignatureSize, digest, length) == 1;
}

void tell(UpgradeMessageCallback message, const char* text) {
    std::printf("%s\n", text);
    message(text);
}

}  // namespace

bool packageSignatureRequired() { return !verifyingKeys().empty(); }

bool packageOriginAccepted(const char* packagePath, UpgradeMessageCallback message) {
    const std::vector<Key> keys = verifyingKeys();
    if (keys.empty()) {
        tell(message, "Upgrade: package is unsigned");
        return true;
    }
    unsigned char signature[kSignatureSize];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The order spares hashing the whole package when its signature file is missing or has the
    // wrong length.
    if (readSignature(std::string(packagePath) + kSignatureSuffix, signature) &&
        packageDigest(packagePath, digest, &length)) {
        for (const Key& key : keys)
            if (verifies(key.get(), signature, digest, length)) return true;
    }
    tell(message, "Upgrade: package signature invalid, nothing installed");
    return false;
}

}  // namespace upgrading
