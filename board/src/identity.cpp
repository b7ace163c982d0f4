// MAC address, boot ROM version and replacement, board version, USB port state.
#include "board/identity.h"

#include <fcntl.h>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/be.h"
#include "board/memory_map.h"
#include "board/raw_flash.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/regs/immr.h"
#include "hw/sim_board.h"
#include "ios/ios.h"
#include "safe/safestring.h"

namespace {

// The marker is 18 characters long, and the version text is taken from the bytes right after it.
constexpr char kVersionMarker[] = "Quillmere Version:";
// This counts the start offsets tried, not the bytes read; the search buffer is longer, so a match
// at the last offset still has its text behind it.
constexpr std::uint32_t kVersionSearch = 1000;
using hw::regs::immr::ImmrRegs;

// Holds the raw flash bytes, which may be an erased pattern, so callers that need a usable address
// check it with macValid. Code that programs the address must call loadMac again, or the old one
// stays cached.
std::uint8_t g_mac[6];
bool g_macLoaded = false;
// Eight characters and a terminator; the default stays in place when no marker is found.
char g_version[9] = "UNKNOWN";
std::uint8_t g_boardVersion = 0;
bool g_boardVersionRead = false;

// Raw reads through the flash lock into bytes, each word read once.
void readFlash(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    // The inner loop advances i, one flash word per outer pass. With address 0x101 and length 3,
    // the first pass reads the word at 0x100 and keeps only its second byte, and the next pass
    // takes both bytes at 0x102. A null word gives 0xFF, the same as erased flash.
    for (std::uint32_t i = 0; i < length;) {
        const std::uint32_t at = address + i;
        const std::uint8_t* word = m29ewSimpleReadSingleRomBuffer(at & ~1u, 2);
        for (std::uint32_t byte = at & 1u; byte < 2 && i < length; ++byte, ++i) {
            out[i] = word != nullptr ? word[byte] : 0xFF;
        }
    }
}

void loadMac() {
    readFlash(FLASH_MAC_ADDRESS, g_mac, 6);
    g_macLoaded = true;
}

// Only the first four bytes decide, so 00:00:00:00:12:34 counts as absent just like an erased
// address.
bool macValid(const std::uint8_t* mac) {
    const std::uint32_t first = load_be<std::uint32_t>(mac);
    return first != 0 && first != 0xFFFFFFFFu;
}

// The register is little-endian, so the value is swapped before the port masks can be applied to
// it.
std::uint32_t portStatus() { return __builtin_bswap32(hw::busRead32(ImmrRegs::kPortsc)); }

// Reads a whole file of at most limit bytes; false (with *tooLarge set when it was the size)
// on a read error or a larger file.
bool readWhole(int fd, std::uint32_t limit, std::vector<std::uint8_t>* out, bool* tooLarge) {
    std::uint8_t chunk[4096];
    for (;;) {
        const long n = ios::iosRead(fd, reinterpret_cast<char*>(chunk), sizeof chunk);
        if (n < 0) return false;
        if (n == 0) return true;
        // Tested before the append, so the vector never grows past the limit. A file of exactly
        // limit bytes passes, because the next read returns 0.
        if (out->size() + static_cast<std::size_t>(n) > limit) {
            *tooLarge = true;
            return false;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
}

// An erased address (six 0xFF bytes) cannot be programmed over a programmed one: the sector that
// holds it is read, erased and programmed again with the rest as it was.
bool eraseMacInSector() {
    constexpr std::uint32_t kSector = hw::NorFlash::kSectorSize;
    // The mask rounds down to the sector start and relies on the sector size being a power of two.
    const std::uint32_t start = FLASH_MAC_ADDRESS & ~(kSector - 1);
    std::vector<std::uint8_t> sector(kSector);
    readFlash(start, sector.data(), kSector);
    std::fill_n(sector.begin() + (FLASH_MAC_ADDRESS - start), 6, 0xFF);
    // Trailing 0xFF bytes already match erased flash, so only the part before them is programmed
    // again.
    std::uint32_t used = kSector;
    while (used > 0 && sector[used - 1] == 0xFF) --used;
    // Rounds up to whole 16-bit words: 5 used bytes become 6, and the added byte is 0xFF.
    used += used & 1u;
    // The copy must be complete before this erase, which clears the whole sector. When used is 0
    // the sector is meant to be blank and the erase alone finishes the job.
    return m29ewSimpleEraseRomRange(start, kSector, nullptr) == 0 &&
           (used == 0 || m29ewSimpleWrite(start, sector.data(), used, nullptr) == 0);
}

}  // namespace

const std::uint8_t* sysQuillmereGetMACAddress() {
    // Flash is read on the first call only. The pointer refers to the shared cache, so its
    // contents change in place when loadMac runs again.
    if (!g_macLoaded) loadMac();
    return g_mac;
}

int sysNetMacNVRamAddrGet(const char*, int, std::uint8_t* buffer, int length) {
    // The result is 0 on every path; when there is nothing to deliver, the buffer is simply left
    // untouched.
    if (buffer == nullptr || length <= 0) return 0;
    const std::uint8_t* flash = sysQuillmereGetMACAddress();
    // Without a MAC in flash the board uses its own locally administered address, never one shared
    // by every board.
    if (!macValid(flash) && !hw::simBoardActive()) return 0;
    const std::uint8_t* mac = macValid(flash) ? flash : hw::boardConfig().mac.data();
    // A length below 6 gets just the leading bytes, and a longer buffer keeps its remaining bytes
    // as they were.
    std::memcpy(buffer, mac, static_cast<std::size_t>(std::min(length, 6)));
    return 0;
}

int sysWriteMACAddress(const std::uint8_t mac[6]) {
    if (mac == nullptr) return -1;
    board::log("Write MAC Address = %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x to FLASH\r\n", mac[0], mac[1], mac[2], mac[3],
               mac[4], mac[5]);
    // NOR can only clear bits: programming over an older address would leave old AND new.
    std::uint8_t now[6];
    readFlash(FLASH_MAC_ADDRESS, now, 6);
    bool programmable = true;
    // Each bit that is 1 in the new address must still be 1 in flash. Over 0xF0, 0x30 can be
    // programmed, but 0x31 cannot, since 0xF0 & 0x31 is 0x30.
    for (int i = 0; i < 6; ++i) programmable = programmable && (now[i] & mac[i]) == mac[i];
    const bool erase = std::all_of(mac, mac + 6, [](std::uint8_t b) { return b == 0xFF; });
    std::uint8_t back[6];
    // An address that needs bits set again is refused without touching flash, unless it is six
    // 0xFF bytes, which takes the sector erase.
    const bool written =
        programmable ? m29ewSimpleWrite(FLASH_MAC_ADDRESS, mac, 6, nullptr) == 0 : erase && eraseMacInSector();
    // The comma expression reads the flash back before comparing; after a failed write neither
    // happens, so the unfilled buffer is not examined.
    const bool ok = written && (readFlash(FLASH_MAC_ADDRESS, back, 6), std::memcmp(back, mac, 6) == 0);
    // Reloaded on failure too, so the cache shows what the flash really holds.
    loadMac();
    if (!ok) {
        board::log("Failed to write MAC address\n");
        return -1;
    }
    // Stores a NUL at the start of the boot line saved in SRAM, so that line reads as empty. This
    // happens only once the new address is verified.
    sysUsrBootLineInit();
    return 0;
}

// The file must be readable in full and fit the boot ROM region before anything is erased; the MAC
// is patched in (unless all zero), and the programmed region is read back and compared.
int sysWriteBootrom(const char* path, const std::uint8_t* mac) {
    const int fd = ios::iosOpen(path, O_RDONLY);
    if (fd < 0) {
        board::log("copy failed to open source %-50s", path != nullptr ? path : "");
        board::log("\n");
        return -1;
    }
    // The file is already open here, so this early return has to close it.
    if (mac == nullptr) {
        ios::iosClose(fd);
        return -1;
    }
    std::vector<std::uint8_t> image;
    bool tooLarge = false;
    const bool read = readWhole(fd, FLASH_BOOTROM_SIZE, &image, &tooLarge);
    ios::iosClose(fd);
    if (!read || image.empty()) {
        if (tooLarge || image.empty()) {
            board::log("boot ROM file %-50s does not fit the boot ROM (1..%u bytes)", path, FLASH_BOOTROM_SIZE);
        } else {
            board::log("boot ROM upgrade failed reading %-50s", path);
        }
        board::log("\n");
        return -1;
    }
    const bool patch = std::any_of(mac, mac + 6, [](std::uint8_t b) { return b != 0; });
    if (!patch) {
        board::log("00:00:00:00:00:00 MAC address detected, this will be erased\n");
    } else {
        const std::uint32_t at = FLASH_MAC_ADDRESS - FLASH_BOOT_BASE;
        // A short image is extended with 0xFF, the erased value, so the gap up to the address
        // stays blank in flash.
        if (image.size() < at + 6) image.resize(at + 6, 0xFF);
        std::memcpy(image.data() + at, mac, 6);
    }
    board::log("Writing bootrom\n");
    // The whole region is erased whatever the image size, so nothing of a longer earlier image
    // remains behind the new one.
    if (m29ewSimpleEraseRomRange(FLASH_BOOT_BASE, FLASH_BOOTROM_SIZE, nullptr) != 0) {
        board::log("\n");
        return -1;
    }
    const auto piece = static_cast<std::uint32_t>(m29ewWriteBufferSizeGet());
    const auto size = static_cast<std::uint32_t>(image.size());
    // Writes are cut to the size of the flash write buffer. With 64-byte pieces, a 1000-byte image
    // takes 15 full pieces and a last one of 40.
    for (std::uint32_t offset = 0; offset < size; offset += piece) {
        const std::uint32_t n = std::min(piece, size - offset);
        if (m29ewSimpleWriteSingleRomBuffer(FLASH_BOOT_BASE + offset, image.data() + offset, n, nullptr) != 0) {
            board::log("boot ROM upgrade failed writing flash\n");
            return -1;
        }
    }
    std::vector<std::uint8_t> back(size);
    readFlash(FLASH_BOOT_BASE, back.data(), size);
    // The comparison covers the image with its patched address and padding, not the erased rest of
    // the region.
    if (back != image) {
        board::log("boot ROM upgrade failed verifying flash\n");
        return -1;
    }
    // The erase replaced the stored address as well, so the cache must be refreshed.
    loadMac();
    board::log("\n");
    return 0;
}

void sysQuillmereGetBootromVersionInit() {
    const std::size_t markerLength = SafeStrlen(kVersionMarker, 19);
    std::uint8_t area[kVersionSearch + 19 + 9] = {};
    readFlash(FLASH_VERSION_AREA, area, sizeof area);
    for (std::uint32_t i = 0; i < kVersionSearch; ++i) {
        // The first match wins. The latest one starts at offset 999 and needs bytes up to 1025,
        // within the 1028 read.
        if (std::memcmp(area + i, kVersionMarker, markerLength) == 0) {
            char text[9] = {};
            // Eight bytes are copied without looking for an end; the zeroed ninth byte terminates
            // them.
            std::memcpy(text, area + i + markerLength, 8);
            SafeStrncpy(g_version, sizeof g_version, text, 8);
            return;
        }
    }
}

const char* sysQuillmereGetBootromVersion() { return g_version; }

std::uint8_t sysQuillmereGetBoardVersion() {
    if (!g_boardVersionRead) {
        using namespace hw::regs::immr;
        // Clearing the direction bits makes the strap pins inputs, which must come before their
        // levels are sampled.
        hw::busWrite32(ImmrRegs::kGpdir, hw::busRead32(ImmrRegs::kGpdir) & ~kStrapPins);
        const std::uint32_t pins = hw::busRead32(ImmrRegs::kGpdat);
        const std::uint8_t raw =
            static_cast<std::uint8_t>(((pins & kStrapVersion3) != 0 ? 8 : 0) | ((pins & kStrapVersion2) != 0 ? 4 : 0) |
                                      ((pins & kStrapVersion1) != 0 ? 2 : 0) | ((pins & kStrapVersion0) != 0 ? 1 : 0));
        // The straps are read inverted: levels 1, 1, 0, 1 give raw 13, which becomes version 2.
        // The result is kept, so the pins are sampled once.
        g_boardVersion = static_cast<std::uint8_t>(~raw & 0x0F);
        g_boardVersionRead = true;
    }
    return g_boardVersion;
}

int sysQuillmereUsbDeviceInserted() {
    // Either bit is enough to report a device.
    return (portStatus() & (hw::regs::immr::kPortscConnected | hw::regs::immr::kPortscEnabled)) != 0 ? 1 : 0;
}
int sysQuillmereUsbInOvercurrent() { return (portStatus() & hw::regs::immr::kPortscOvercurrent) != 0 ? 1 : 0; }
const char* sysQuillmereGetDeviceName() { return "fenloPLC"; }

void identityResetForTest() {
    // Clearing the flags is enough, since the next getter call reads the hardware again.
    g_macLoaded = false;
    std::strcpy(g_version, "UNKNOWN");
    g_boardVersionRead = false;
}
