// The file system integrity test: the drive of the working directory is filled with patterned
// test files that are read back, cycle after cycle, until a line is typed or the test fails.
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "flashvol/flash_vol.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "menus.h"

namespace console {
namespace {

constexpr std::uint32_t kFileBytes = 262144;
constexpr unsigned kMaxFiles = 99;

// The number of test files the drive holds; -1 when it does not answer.
int testFileCount(int drive) {
    ios::FsStat st{};
    if (drive < 0 || ios::iosStatfs(getFlashVolName(drive), &st) != 0) return -1;
    const std::uint64_t bytes = std::uint64_t{st.blockSize} * st.totalBlocks;
    return static_cast<int>(std::min<std::uint64_t>(bytes / kFileBytes, kMaxFiles));
}

std::string testFileName(int drive, unsigned number) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/fstf%02hu", getFlashVolName(drive), static_cast<unsigned short>(number));
    return name;
}

enum class Write { Done, Failed, Full };

// A file that could not be written whole is removed; part of one written means the drive is full.
Write writeTestFile(MenuIo& io, const std::string& name, unsigned number, char* buffer) {
    const int fd = ios::iosOpen(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return Write::Failed;
    std::fill_n(buffer, kFileBytes, static_cast<char>(number));
    const long written = ios::iosWrite(fd, buffer, kFileBytes);
    ios::iosClose(fd);
    if (written == static_cast<long>(kFileBytes)) {
        io.print("%s written\n", name.c_str());
        return Write::Done;
    }
    ios::iosUnlink(name.c_str());
    return written > 0 ? Write::Full : Write::Failed;
}

// Reports each run of equal wrong bytes; true when the file held a wrong byte.
bool verifyTestFile(MenuIo& io, const std::string& name, unsigned number, char* buffer) {
    const int fd = ios::iosOpen(name.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const long got = ios::iosRead(fd, buffer, kFileBytes);
    ios::iosClose(fd);
    if (got != static_cast<long>(kFileBytes)) return false;
    const auto expected = static_cast<unsigned char>(number);
    bool bad = false;
    for (std::uint32_t i = 0; i < kFileBytes; ++i) {
        const auto value = static_cast<unsigned char>(buffer[i]);
        if (value == expected) continue;
        bad = true;
        io.print("   %s bad   0x%05lX..", name.c_str(), static_cast<unsigned long>(i));
        while (i + 1 < kFileBytes && static_cast<unsigned char>(buffer[i + 1]) == value) ++i;
        io.print("0x%05lX = 0x%02hX\n", static_cast<unsigned long>(i), static_cast<unsigned short>(value));
    }
    return bad;
}

}  // namespace

// Only the flash drives are tested; any typed line stops the test.
void testFileSystemIntegrity(MenuIo& io, const char* directory) {
    const int drive = getFlashDriveNumFromPath(directory);
    int count = testFileCount(drive);
    if (count < 0) {
        io.print("%s drive not installed\n", drive >= 0 ? getFlashVolName(drive) : directory);
        return;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileBytes]);
    if (buffer == nullptr) return;
    for (bool firstCycle = true;; firstCycle = false) {
        for (int k = 1; k <= count; ++k) {
            if (k % 10 == 1) io.write("Enter Q to quit\n");
            const Write w = writeTestFile(io, testFileName(drive, static_cast<unsigned>(k)), static_cast<unsigned>(k),
                                          buffer.get());
            if (w == Write::Done) continue;
            count = k - 1;
            if (w == Write::Full || count == 0) {
                io.write("File system full: test aborted\n");
                return;
            }
        }
        for (int k = 1; k <= count; ++k) {
            if (io.inputWaiting()) {
                io.readLine(10);
                return;
            }
            const bool bad = verifyTestFile(io, testFileName(drive, static_cast<unsigned>(k)), static_cast<unsigned>(k),
                                            buffer.get());
            if (bad && !firstCycle) return;
        }
        taskDelay(8);
    }
}

// /startup keeps its test files: only /system and /history are cleared.
void removeIntegrityTestFiles(MenuIo& io) {
    (void)io;
    for (const int drive : {FLASH_DRIVE_SYSTEM, FLASH_DRIVE_HISTORY}) {
        const int count = testFileCount(drive);
        for (int k = 1; k <= count; ++k) ios::iosUnlink(testFileName(drive, static_cast<unsigned>(k)).c_str());
    }
}

}  // namespace console
