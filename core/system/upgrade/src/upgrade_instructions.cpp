/*
 * Carries out the steps of an upgrade script: copying files or the boot ROM, making and removing
 * paths, formatting a drive and checking versions. A step works through preCheck, execute and
 * postCheck, and the reader makes one pass over the script for each, so the preChecks can refuse a
 * script before a drive is changed. Findings of preCheck are kept for execute: the drive number in
 * a format step, and g_skipBootrom, which the version check sets and the boot ROM copy reads. File
 * copies are written through a ReplacingFile, while a boot ROM copy first saves the MAC address to
 * /system.
 */
#include "upgrade/upgrade_instructions.h"

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "board/identity.h"
#include "filecopy/file_copy.h"
#include "filecopy/replacing_file.h"
#include "flashvol/flash_vol.h"
#include "ios/ios.h"

// One buffer serves all copy instructions. It is allocated by the first copy that gets as far as
// reading, and reused after that.
std::unique_ptr<char[]> CUpgradeCopyInstruction::m_buffer;

namespace {

constexpr const char* kKeptMacFile = "/system/bootrom_mac.bin";
constexpr std::size_t kMacSize = 6;

bool exists(const std::string& path) {
    ios::FileStat st{};
    return ios::iosStat(path.c_str(), &st) == 0;
}

// True when the six bytes are all FF or all 00. Each flag falls at the first byte that breaks its
// pattern, so FF FF FF FF FF 00 clears both and counts as a real address.
bool erased(const std::uint8_t* mac) {
    bool ones = true, zeros = true;
    for (std::size_t i = 0; i < kMacSize; ++i) {
        ones = ones && mac[i] == 0xFF;
        zeros = zeros && mac[i] == 0;
    }
    return ones || zeros;
}

bool readKeptMac(std::uint8_t mac[6]) {
    const int fd = ios::iosOpen(kKeptMacFile, O_RDONLY);
    if (fd < 0) return false;
    // A short read counts as failure, so a file with fewer than six bytes never yields an address.
    const bool ok = ios::iosRead(fd, reinterpret_cast<char*>(mac), kMacSize) == static_cast<long>(kMacSize);
    ios::iosClose(fd);
    return ok && !erased(mac);
}

bool keepMac(const std::uint8_t* mac) {
    filecopy::ReplacingFile file;
    // The && chain commits after a full write, so a failed write leaves the previous file in
    // place.
    return file.open(kKeptMacFile) && file.write(reinterpret_cast<const char*>(mac), kMacSize) && file.commit();
}

}  // namespace

namespace upgrading {

// Destinations must lie below one of the two drives, and a ".." component could lead out again:
// "/system/a/../b" and "/system/a/.." are refused, while "/system/a..b" passes. The bare "/system"
// fails too, because the prefix includes the slash.
bool scriptPathAllowed(const std::string& path) {
    const bool onDrive = path.rfind("/startup/", 0) == 0 || path.rfind("/system/", 0) == 0;
    return onDrive && path.find("/../") == std::string::npos && path.find("/./") == std::string::npos &&
           (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

// The kept file counts only while the board's own address is erased. With a valid address on the
// board this returns false and leaves mac untouched.
bool keptMacAddress(std::uint8_t mac[6]) {
    if (!erased(sysQuillmereGetMACAddress())) return false;
    return readKeptMac(mac);
}

}  // namespace upgrading

// Trims white space at both ends of text that need not be terminated; a length of zero or less
// gives an empty string. For " /a \n" with length 5, from stops at 1 and to at 3, which leaves
// "/a".
std::string CUpgradeInstruction::copyString(const char* text, int length) {
    std::size_t from = 0, to = length > 0 ? static_cast<std::size_t>(length) : 0;
    while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
    return std::string(text + from, to - from);
}

// The format may use the argument once or not at all. Text beyond 119 characters is cut, and the
// callback gets a pointer to a local buffer, so it must copy what it wants to keep.
void CUpgradeInstruction::report(const char* format, const char* argument) const {
    char line[120];
    std::snprintf(line, sizeof line, format, argument);
    m_message(line);
}

// ---- copy ------------------------------------------------------------------------------------

bool CUpgradeCopyInstruction::preCheck() {
    if (!hasSource) {
        report("Upgrade: copy failed - no source specified");
        return false;
    }
    // A boot ROM copy has no destination file, so neither this test nor the path test below
    // applies to it.
    if (!hasDestination && !bootrom) {
        report("Upgrade: copy failed - no destination specified");
        return false;
    }
    if (hasDestination && !bootrom && !upgrading::scriptPathAllowed(destination)) {
        report("Upgrade: copy failed to open destination %-50s", destination.c_str());
        return false;
    }
    // Opening the source is just a test that it exists; copyFile opens it again for reading.
    const int fd = ios::iosOpen(source.c_str(), O_RDONLY);
    if (fd >= 0) ios::iosClose(fd);
    // An optional copy whose source is absent needs no digest: it copies nothing.
    if (fd < 0) {
        if (optional) return true;
        report("Upgrade: copy failed to open source %-50s", source.c_str());
        return false;
    }
    if (!hasMd5 || md5Unreadable) {
        report("Upgrade: copy failed, missing md5 %-50s", source.c_str());
        return false;
    }
    // Checking the digest here means a damaged source stops the script before its first execute.
    if (checkMd5(source.c_str(), md5.c_str()) != 1) {
        report("Upgrade: copy failed source md5 %-50s", source.c_str());
        return false;
    }
    // executeBootrom needs both values, the new version and the hardware list, so their absence is
    // caught before anything is written.
    if (bootrom && !hasNewBootrom) {
        report("Upgrade: copy failed, no new boot ROM version");
        return false;
    }
    if (bootrom && !hasCompatibleHw) {
        report("Upgrade: copy failed, no compatible hardware list");
        return false;
    }
    return true;
}

bool CUpgradeCopyInstruction::execute() { return bootrom ? executeBootrom() : copyFile(); }

bool CUpgradeCopyInstruction::executeBootrom() {
    // The flag comes from a checkver preCheck. All preChecks are finished before the first
    // execute, so checkver may stand before or after this copy in the script.
    if (g_skipBootrom != 0) {
        report("Upgrade: compatible boot ROM detected, skip boot ROM copy");
        return true;
    }
    std::uint16_t version = 0;
    if (!parseVersionString(newBootrom.c_str(), &version)) {
        report("Upgrade: copy failed to parse new boot ROM version");
        return false;
    }
    if (!checkCompatibleVersions(compatibleHw.c_str(), version, sysQuillmereGetBoardVersion(),
                                 upgrading::VersionRule::Hardware))
        return false;
    // The MAC address goes to /system before the erase, so a cut during the rewrite loses nothing.
    std::uint8_t mac[kMacSize];
    std::memcpy(mac, getMACAddress(), kMacSize);
    if (erased(mac)) readKeptMac(mac);
    // Without a usable address there is nothing to keep and the rewrite goes ahead. With one,
    // failing to save it stops here, while the boot ROM is still untouched.
    if (!erased(mac) && !keepMac(mac)) {
        report("Upgrade: boot ROM upgrade failed");
        return false;
    }
    if (writeBootrom(source.c_str(), mac) == -1) {
        report("Upgrade: boot ROM upgrade failed");
        return false;
    }
    // The kept file goes only after a successful write. After a failed one it stays, so that
    // keptMacAddress can still supply the address.
    ios::iosUnlink(kKeptMacFile);
    return true;
}

// Written beside the destination and checked against the digest before it replaces it; the side
// file follows only a complete copy.
bool CUpgradeCopyInstruction::copyFile() {
    // Without overwrite an existing destination is left as it is and counts as done; postCheck
    // then compares it with the digest.
    if (!overwrite && exists(destination)) return true;
    filecopy::ReplacingFile out;
    if (!out.open(destination)) {
        // An optional copy that cannot open its files is noted on the console rather than through
        // the message callback.
        if (optional)
            std::printf("Upgrade: optional copy failed to open destination %-50s\n", destination.c_str());
        else
            report("Upgrade: copy failed to open destination %-50s", destination.c_str());
        return false;
    }
    const int in = ios::iosOpen(source.c_str(), O_RDONLY);
    if (in < 0) {
        if (optional)
            std::printf("Upgrade: optional copy failed to open source %-50s\n", source.c_str());
        else
            report("Upgrade: copy failed to open source %-50s", source.c_str());
        return false;
    }
    std::printf("Copying %s to %s\n", source.c_str(), destination.c_str());
    if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferSize);
    bool ok = true;
    // Reads until a length of 0 marks the end of the source. A negative length or a failed write
    // clears ok, so the loop is left without a commit but the source is still closed.
    for (;;) {
        const long n = ios::iosRead(in, m_buffer.get(), kBufferSize);
        if (n == 0) break;
        if (n < 0) {
            report("Upgrade: copy failed reading %-50s", source.c_str());
            ok = false;
            break;
        }
        if (!out.write(m_buffer.get(), static_cast<std::size_t>(n))) {
            report("Upgrade: copy failed writing %-50s", destination.c_str());
            ok = false;
            break;
        }
    }
    ios::iosClose(in);
    if (!ok) return false;
    if (!out.commit(md5.c_str())) {
        report("Upgrade: copy failed writing %-50s", destination.c_str());
        return false;
    }
    // For "/system/a.bin" the side file is "/system/a.bin.md5", holding the digest and a line end.
    const std::string side = destination + ".md5";
    const std::string text = md5 + "\r\n";
    filecopy::ReplacingFile sideFile;
    if (!sideFile.open(side) || !sideFile.write(text.data(), text.size()) || !sideFile.commit()) {
        report("Upgrade: copy failed writing %-50s", side.c_str());
        return false;
    }
    return true;
}

bool CUpgradeCopyInstruction::postCheck() {
    // An overwriting copy had its digest checked at commit, and a boot ROM copy has no file to
    // check. That leaves mainly destinations that already existed and were not rewritten.
    if (!hasMd5 || overwrite || bootrom) return true;
    if (optional && !exists(destination)) return true;
    if (checkMd5(destination.c_str(), md5.c_str()) == 1) return true;
    report("Upgrade: copy failed source md5 %-50s", source.c_str());
    return false;
}

// ---- mkdir, remove -----------------------------------------------------------------------------

bool CUpgradePathInstruction::preCheck() {
    // Shared by mkdir and remove; m_failure is the message format that the particular instruction
    // supplies.
    if (upgrading::scriptPathAllowed(path)) return true;
    report(m_failure, path.c_str());
    return false;
}

bool CUpgradeMkdirInstruction::execute() {
    if (ios::iosMkdir(path.c_str()) == 0) return true;
    // iosMkdir also fails when the folder is already there, so a folder that opens counts as
    // success.
    if (ios::iosOpenDir(path.c_str()) != nullptr) return true;
    report(m_failure, path.c_str());
    return false;
}

bool CUpgradeRemoveInstruction::execute() {
    // The result of the unlink is not used. Success means the path no longer opens, so removing a
    // file that never existed succeeds.
    ios::iosUnlink(path.c_str());
    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return true;
    ios::iosClose(fd);
    report(m_failure, path.c_str());
    return false;
}

// ---- format --------------------------------------------------------------------------------------

bool CUpgradeFormatInstruction::preCheck() {
    // The name must match exactly, so "/system/" is unrecognised. The number found here is what
    // execute formats.
    if (drive == "/startup")
        m_driveNumber = FLASH_DRIVE_STARTUP;
    else if (drive == "/system")
        m_driveNumber = FLASH_DRIVE_SYSTEM;
    else {
        report("Upgrade: unrecognised drive name %-50s", drive.c_str());
        return false;
    }
    return true;
}

bool CUpgradeFormatInstruction::execute() {
    std::printf("Preparing drive...\n");
    // The mount is tried even after a failed format, so the drive can be used again, but success
    // needs both.
    const bool formatted = formatFlashDrive(m_driveNumber) == 0;
    return mountFlashDrive(m_driveNumber) == 0 && formatted;
}

// ---- checkver ------------------------------------------------------------------------------------

bool CUpgradeCheckVersionInstruction::preCheck() {
    std::uint16_t version = 0;
    // A new version that does not parse (a part above 0xFF) is refused rather than read as 0,
    // which the downgrade rule would let through.
    if (hasCompatibleApps && hasNewApp && !parseVersionString(newApp.c_str(), &version)) {
        report("Upgrade: invalid compatible version string");
        return false;
    }
    if (hasCompatibleApps && hasNewApp &&
        !checkCompatibleVersions(compatibleApps.c_str(), version, kRunningAppVersion,
                                 upgrading::VersionRule::Application))
        return false;
    // A match here means the boot ROM can stay, and no match lets the copy go ahead, so neither
    // fails the script. Passing 0 as the new version keeps a mismatch silent. An installed version
    // that does not parse is compared as 0.0.
    if (hasCompatibleBootroms) {
        std::uint16_t installed = 0;
        if (!parseVersionString(sysQuillmereGetBootromVersion(), &installed)) installed = 0;
        g_skipBootrom =
            checkCompatibleVersions(compatibleBootroms.c_str(), 0, installed, upgrading::VersionRule::BootRom) ? 1 : 0;
    }
    return true;
}
