#pragma once

#include <openssl/ssl.h>

namespace testsupport {

// A TLS server context with a new P-256 key and a self-signed certificate (CN = commonName), for
// tests and fuzzers of the web server's TLS listener. Aborts when OpenSSL cannot make one.
SSL_CTX* selfSignedServerContext(const char* commonName);

}  // namespace testsupport
