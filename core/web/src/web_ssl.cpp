// The TLS listener: a context for TLS 1.2 and 1.3 without session tickets, with the instrument's
// own key and certificate (or a pair the user installed), read through the I/O system.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>

#include "ios/ios.h"
#include "qv_web/qv_web.h"
#include "web/webs.h"
#include "web_internal.h"

namespace {

using qv_web::readFile;

constexpr const char* kUserServer = "/startup/certs/user/server.pem";
constexpr const char* kUserCa = "/system/certs/cacert.pem";
constexpr const char* kServer = "/startup/certs/server.pem";
constexpr const char* kCa = "/startup/certs/cacert.pem";
// Bounds how much readFile keeps in memory. The size is tested between reads, so with full
// 4096-byte reads the loop stops after 16 of them.
constexpr long kMaxPemBytes = 64 * 1024;

// Certificate chain and key from one PEM text; the key is never printed.
bool useServerPem(SSL_CTX* context, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    // PEM_read_bio_X509 skips blocks of other kinds until it meets a certificate, so the key may
    // stand before or after it in the text.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Reading consumes a memory BIO. A second one over the same text starts again at the first
    // byte, so the key is found even when it precedes the certificate.
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The certificate goes in first so that the key can be matched against it; a key belonging to
    // another certificate fails the chain. Null results from either parse stop it before the
    // context is touched.
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    // The context takes its own references, so these are released on success and failure alike.
    // Both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// The pair the user installed when both its files are there, else the instrument's own.
bool serverAndCa(std::string* server, std::string* ca) {
    // A half-installed user pair falls through to the second half, where readFile clears each
    // string before filling it, so a user key is not combined with the instrument's CA.
    return (readFile(kUserServer, server) && readFile(kUserCa, ca)) || (readFile(kServer, server) && readFile(kCa, ca));
}

// Puts the CA in the context's store. No chain is set explicitly, so OpenSSL builds the one it
// sends from this store.
bool loadCa(SSL_CTX* context, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    const bool ok = ca != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca) == 1;
    X509_free(ca);
    return ok;
}

}  // namespace

// Returns false when the open or a read fails. An empty file counts as read: it yields an empty
// text, which the PEM parsing of the callers then rejects.
bool qv_web::readFile(const char* path, std::string* out) {
    const int fd = ios::iosOpen(path, O_RDONLY);
    if (fd < 0) return false;
    char buffer[4096];
    long n = 0;
    out->clear();
    while ((n = ios::iosRead(fd, buffer, sizeof buffer)) > 0 && static_cast<long>(out->size()) < kMaxPemBytes) {
        out->append(buffer, static_cast<std::size_t>(n));
    }
    ios::iosClose(fd);
    return n >= 0;
}

// Puts the pair now on disk into the running listener's context, without reopening the port.
// Connections already set up keep the certificate they started with. The CA is read along with the
// pair but not added to the store again.
bool qv_web::serve_new_identity() {
    SSL_CTX* context = websSSLContext();
    std::string server;
    std::string ca;
    if (context == nullptr || !serverAndCa(&server, &ca)) return false;
    const bool ok = useServerPem(context, server);
    // The text contains the private key, so it is wiped before the string gives its memory back.
    OPENSSL_cleanse(server.data(), server.size());
    // OpenSSL's error queue belongs to the thread. Entries left here could make a later
    // SSL_get_error on the same thread report a failure that is not its own.
    ERR_clear_error();
    return ok;
}

int websSSLOpen() {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return kTlsSetUpFailed;
    static const unsigned char kIdContext[] = "WEB_SERVER";
    // 10 is the length of WEB_SERVER without its terminating zero.
    SSL_CTX_set_session_id_context(context, kIdContext, 10);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // With partial writes a send may return after only part of the data, so the writer has to go
    // on from the count returned.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    std::string server;
    std::string ca;
    if (!serverAndCa(&server, &ca)) {
        SSL_CTX_free(context);
        return kTlsSetUpFailed;
    }
    const bool ok = loadCa(context, ca) && useServerPem(context, server);
    OPENSSL_cleanse(server.data(), server.size());
    ERR_clear_error();
    int result = ok ? 0 : kTlsSetUpFailed;
    // The port is opened only once the identity has loaded. The separate code lets the WEB task
    // print which of the two steps failed.
    if (result == 0 && websSSLListen(qv_web::hooks().https_port, context) != 0) result = kTlsCannotListen;
    if (result != 0) {
        SSL_CTX_free(context);
        return result;
    }
    SSL_CTX_free(context);  // the kit holds its own reference
    std::printf("Web server (HTTPS) listening on port %d\n", websListenPort(true));
    return 0;
}
