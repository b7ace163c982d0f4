/*
 * Makes the web server's self-signed certificate and its key, and makes them anew when the names
 * and addresses the instrument is reached by have changed. The renewal check builds the present
 * names, compares them with those in the stored certificate and, on a difference, runs the
 * generation with the Ethernet device's own address. Generation sets the device address, seeds the
 * random generators from it, creates the key, signs the certificate and writes two PEM files, in
 * that order. The check and the signing build the name extension with the same helper, so their
 * encodings can be compared byte for byte.
 */
#include "qv_web/web_certs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/crc.h"
#include "base/durable_file.h"
#include "board/memory_map.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "net/boot_line.h"
#include "net/end_device.h"
#include "net/random.h"
#include "web/webs.h"
#include "web_internal.h"

namespace {

// Ten years of 365 days, 315360000 seconds, which still fits a 32-bit long.
constexpr long kValidSeconds = 3650L * 86400L;
// This file holds the private key followed by the certificate; cacert.pem holds the certificate
// alone.
constexpr const char* kServerPem = "/startup/certs/server.pem";
constexpr const char* kCaPem = "/startup/certs/cacert.pem";
constexpr const char* kEthernetDriver = "motetsec";

// The writer takes a void pointer so that one helper serves certificates and keys. The memory
// belongs to the BIO, so it is copied out before the BIO is freed. A failure gives an empty
// string.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio != nullptr && write(bio, object) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    return out;
}

int writeCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }
int writeKey(BIO* bio, void* key) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}

// False when the path has no host path as well as when the replacement fails.
bool writeDurably(const char* path, const std::string& text) {
    const std::optional<std::string> host = ios::iosHostPath(path);
    return host && durable_file::replace(*host, text);
}

// The highest byte comes first: 0x7F000001 gives 127.0.0.1. The longest address has 15 characters,
// which with the terminator fills the buffer exactly.
std::string dotted(u32 address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return text;
}

// The names a client reaches the instrument by, as its subjectAltName: this host's loopback, every
// address the listeners serve, the IP Address setting (the address the instrument gives itself, and
// advertises) and its host name. A client checks the name it asked for against these alone, so
// without them trusting the certificate is not enough.
std::string alternativeNames() {
    constexpr u32 kLoopback = 0x7F000001;
    std::string names = "DNS:localhost,IP:127.0.0.1";
    std::vector<u32> addresses = websServedAddresses();
    if (u32 own = 0; qv_web::interface_address(&own)) addresses.push_back(own);
    // Loopback is already in the text, so it counts as named from the start; an address both
    // served and configured is also listed once.
    std::vector<u32> named = {kLoopback};
    for (const u32 address : addresses) {
        if (std::find(named.begin(), named.end(), address) != named.end()) continue;
        named.push_back(address);
        names += ",IP:" + dotted(address);
    }
    // Stays empty when no hook is set or the hook leaves it so, and then no host entry is added:
    // an empty DNS name must not get into the list.
    char host[64] = "";
    if (qv_web::hooks().host_name != nullptr) qv_web::hooks().host_name(host, sizeof host);
    if (host[0] != '\0') names += ",DNS:" + std::string(host);
    return names;
}

// Returns null when the text cannot be converted; otherwise the caller frees the extension.
X509_EXTENSION* alternativeNamesExtension(const std::string& names) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    return X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
}

// X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
bool addAlternativeNames(X509* cert) {
    X509_EXTENSION* names = alternativeNamesExtension(alternativeNames());
    const bool added = names != nullptr && X509_add_ext(cert, names, -1) == 1;
    X509_EXTENSION_free(names);
    return added;
}

// Whether the certificate holds these names.
bool namesCurrent(X509* cert, const std::string& names) {
    // The encoded bytes are compared, so the order of the names counts too: the same addresses
    // listed in another order are a difference. A certificate without the extension is not current
    // either.
    X509_EXTENSION* wanted = alternativeNamesExtension(names);
    const int at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    const bool same =
        wanted != nullptr && at >= 0 &&
        ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(X509_get_ext(cert, at)), X509_EXTENSION_get_data(wanted)) == 0;
    X509_EXTENSION_free(wanted);
    return same;
}

// The caller owns the certificate returned; null means that nothing usable was made.
X509* selfSigned(EVP_PKEY* key, u16 serial) {
    X509* cert = X509_new();
    if (cert == nullptr) return nullptr;
    // The field counts from zero, so 2 stands for X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    time_t now = static_cast<time_t>(kernel::realtimeGet());
    // Both dates are reckoned from the kernel's clock, passed in as now, rather than from the time
    // OpenSSL would fetch itself.
    X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now);
    X509_time_adj_ex(X509_getm_notAfter(cert), 0, kValidSeconds, &now);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("GB"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Holmbrake Electric"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    std::printf("Using private key to sign SSL certificate\n");
    // Signing comes last because the signature covers all the fields and the extension; a change
    // after it would make the certificate invalid.
    if (!addAlternativeNames(cert) || X509_sign(cert, key, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

}  // namespace

// True only when a generation was run, which tells the caller that the files may have changed.
// With no server.pem to read it does nothing; the first certificate is not made here.
bool qv_web::renew_certificate() {
    // The names the certificate was last found to hold: while they stay, the file is not read.
    static std::string checked;
    const std::string names = alternativeNames();
    if (names == checked) return false;
    std::string pem;
    if (!readFile(kServerPem, &pem)) return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The file's text includes the private key, so it is wiped as soon as the certificate has been
    // parsed.
    OPENSSL_cleanse(pem.data(), pem.size());
    // A file in which no certificate can be read counts as current: it is left as it is and not
    // read again until the names change.
    const bool current = cert == nullptr || namesCurrent(cert, names);
    X509_free(cert);
    const END_OBJ* device = endFindByName(kEthernetDriver, 0);
    if (current || device == nullptr) {
        // Not remembered when only the device was missing, so the next call looks again.
        if (current) checked = names;
        return false;
    }
    std::printf("WEB - the certificate does not name the instrument as it is now: made anew\n");
    const u8* mac = device->stationAddress;
    generate_ssl_ecc_certs(mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    checked.clear();  // the next look reads what was made
    return true;
}

// The tick is stored big-endian before its checksum, so the same address and tick give the same
// seed whatever the host's byte order.
u32 qv_web::random_seed(const u8 mac[6], u32 timeBase) {
    u8 word[4];
    store_be<u32>(word, timeBase);
    return crc::crc32_update(0, mac, 6) ^ crc::crc32_update(0, word, 4);
}

// Uses the device named in the boot line, which need not be the driver named above. On -1 the
// generator has not been reseeded.
int SetNewSeedtoRandomGenerator() {
    BOOT_PARAMS boot{};
    if (bootStringToStruct(sysBootLineGet(), &boot) != 0) return -1;
    const u32 timeBase = tickGet();
    const END_OBJ* device = endFindByName(boot.bootDev, boot.unitNum);
    if (device == nullptr) return -1;
    u8 station[6] = {};
    std::memcpy(station, device->stationAddress, sizeof station);
    ipcom_srand(qv_web::random_seed(station, timeBase));
    return 0;
}

// The last two address bytes become the serial number: 0x12 and 0x34 give 0x1234. The watchdog
// task runs at its busy priority meanwhile, and every path reaches the end, where its normal one
// is put back.
void generate_ssl_ecc_certs(u8 mac0, u8 mac1, u8 mac2, u8 mac3, u8 mac4, u8 mac5) {
    std::printf("Generating SSL Certificates for Web Server\n");
    const TASK_ID watchdog = taskNameToId(task_table::kAppWatchdog.name);
    if (watchdog != ERROR) taskPrioritySet(watchdog, task_table::kAppWatchdogBusyPriority);
    const u8 mac[6] = {mac0, mac1, mac2, mac3, mac4, mac5};
    if (END_OBJ* device = endFindByName(kEthernetDriver, 0); device != nullptr) {
        std::printf("Applying new MAC address to Ethernet device\n");
        std::memcpy(device->stationAddress, mac, static_cast<std::size_t>(std::min(device->addressLength, 6)));
    }
    std::printf("Reset pseudo-random seed\n");
    // Has to follow the copy above, since the seed is read from the device's station address.
    SetNewSeedtoRandomGenerator();
    // Feeds five words, 20 bytes, into OpenSSL's generator before the key is drawn from it.
    for (int i = 0; i < 5; ++i) {
        const u32 word = ipcom_random();
        RAND_seed(&word, sizeof word);
    }
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        std::printf("Failed to generate ecc key for SSL certs\n");
    } else if (X509* cert = selfSigned(key, static_cast<u16>(mac4 << 8 | mac5)); cert != nullptr) {
        const std::string certPem = pemOf(writeCert, cert);
        std::string keyPem = pemOf(writeKey, key);
        ios::iosMkdir("/startup/certs");
        if (!writeDurably(kCaPem, certPem))
            std::printf("Failed to open /startup/certs/cacert.pem for writing\n");
        else
            std::printf("Writing standalone SSL certificate to flash\n");
        std::string both = keyPem + certPem;
        if (!writeDurably(kServerPem, both))
            std::printf("Failed to open /startup/certs/server.pem for writing\n");
        else
            std::printf("Writing private key + SSL certificate concatenation to flash\n");
        OPENSSL_cleanse(keyPem.data(), keyPem.size());
        OPENSSL_cleanse(both.data(), both.size());
        X509_free(cert);
    }
    EVP_PKEY_free(key);
    if (watchdog != ERROR) taskPrioritySet(watchdog, task_table::kAppWatchdog.priority);
    std::printf("Finished generating SSL Certificates for Web Server\n");
}
