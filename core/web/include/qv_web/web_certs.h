#pragma once
// The web server's TLS identity, made on the instrument: a P-256 key and a self-signed
// certificate whose serial is the MAC address's last two bytes, written to /startup/certs.
#include "base/types.h"

// server.pem holds the key then the certificate, cacert.pem the certificate alone; both are
// replaced whole (cacert.pem first, so a complete server.pem always has its certificate beside it).
// The validity runs from the instrument's clock for 3650 days.
void generate_ssl_ecc_certs(u8 mac0, u8 mac1, u8 mac2, u8 mac3, u8 mac4, u8 mac5);

// Seeds the stack's generator from the boot device's station address and the tick count: 0, or -1
// (nothing seeded) when the boot line does not parse or its device is not loaded.
int SetNewSeedtoRandomGenerator();

namespace qv_web {
// The seed of a MAC address and a time-base word: CRC-32 (start 0, no final inversion) of the six
// bytes XOR that of the word's four bytes, most significant first.
u32 random_seed(const u8 mac[6], u32 timeBase);
}  // namespace qv_web
