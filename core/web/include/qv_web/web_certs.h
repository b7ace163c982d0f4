#pragma once
// The web server's TLS identity, made on the instrument: a P-256 key and a self-signed
// certificate whose serial is the MAC address's last two bytes, made for the names a client
// reaches the instrument by (subjectAltName: localhost, 127.0.0.1, every address of the host the
// listeners serve, the IP Address setting and the host name the web's hooks give), written to
// /startup/certs.
#include "base/types.h"

// server.pem holds the key then the certificate, cacert.pem the certificate alone; both are
// replaced whole (cacert.pem first, so a complete server.pem always has its certificate beside it).
// The validity runs from the instrument's clock for 3650 days.
void generate_ssl_ecc_certs(u8 mac0, u8 mac1, u8 mac2, u8 mac3, u8 mac4, u8 mac5);

// Seeds the stack's generator from the boot device's station address and the tick count: 0, or -1
// (nothing seeded) when the boot line does not parse or its device is not loaded.
int SetNewSeedtoRandomGenerator();

namespace qv_web {
// Before the web server serves TLS, and while it does whenever the host's addresses may have
// changed: the instrument's own certificate that does not name the instrument as it is now is made
// anew, with the same MAC address (a pair the user installed is served in its place and left as it
// is); true when it was. A client checks its names: one made before an address came, or before
// the instrument named itself at all, is never trusted by name.
bool renew_certificate();
// The seed of a MAC address and a time-base word: CRC-32 (start 0, no final inversion) of the six
// bytes XOR that of the word's four bytes, most significant first.
u32 random_seed(const u8 mac[6], u32 timeBase);
}  // namespace qv_web
