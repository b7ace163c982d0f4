#pragma once
// An Ed25519 key that signs upgrade packages as their makers do (a detached signature over the
// package's SHA-512 digest), for the tests that install signed packages. Link OpenSSL::Crypto.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

namespace testsupport {

class PackageSigner {
public:
    PackageSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~PackageSigner() { EVP_PKEY_free(key_); }
    PackageSigner(const PackageSigner&) = delete;
    PackageSigner& operator=(const PackageSigner&) = delete;

    // The public key as PEM, the form the instrument reads from its key folder.
    void writePublic(const std::string& path) const {
        std::FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_PUBKEY(f, key_);
        std::fclose(f);
    }
    // The 64-byte signature of bytes.
    std::string sign(const std::string& bytes) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha512(), nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        std::size_t length = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &length, digest, n);
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), length);
    }

private:
    EVP_PKEY* key_;
};

}  // namespace testsupport
