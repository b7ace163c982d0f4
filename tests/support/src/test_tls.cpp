/*
 * Makes a TLS server context with a fresh P-256 key and a certificate signed by that same key,
 * valid for one hour from now; the caller frees the context with SSL_CTX_free.
 */
#include "testsupport/test_tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace testsupport {

SSL_CTX* selfSignedServerContext(const char* commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) std::abort();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing covers the fields as they stand, so it comes after they are set.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1)
        std::abort();
    // The context holds its own references, so these two can be dropped.
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

}  // namespace testsupport
