// Battery-backed SRAM, raw flash regions, MAC address, boot ROM and board identity.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/power_gate.h"
#include "board/hw_init.h"
#include "board/identity.h"
#include "board/memory_map.h"
#include "board/raw_flash.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// Exercises the board's persistent memories through its drivers and checks the results against the
// simulated chips. Flash is read back here straight from the chip model, so a driver's own read
// path cannot hide a bad write. The rules of the flash shape most tests: programming only clears
// bits, so bytes must be erased before they get new values, and erasing works on whole 128 KiB
// sectors. The MAC address and version marker share the boot ROM's first sector, so code that
// erases it must put back what it wants to keep.
std::vector<std::uint8_t> flashBytes(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    hw::boardNor().read(address, out.data(), length);
    return out;
}

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.ok()) << board.error(); }
    // Erases take time on the chip and wait on the kernel clock, so they run in a task.
    int eraseRange(std::uint32_t start, std::uint32_t length, char* message = nullptr) {
        // 99 is neither the 0 nor the -1 the tests expect, so a task that never ran cannot pass
        // for a result.
        int rc = 99;
        EXPECT_TRUE(board.runInTask([&] { rc = m29ewSimpleEraseRomRange(start, length, message); }));
        return rc;
    }
    // Does the same for calls that may erase as part of their work, such as replacing the boot ROM
    // or clearing the MAC address.
    int inTask(const std::function<int()>& fn) {
        int rc = 99;
        EXPECT_TRUE(board.runInTask([&] { rc = fn(); }));
        return rc;
    }
    // Must come before the board, which takes its path from it and is destroyed first.
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

// A disk that fails the memories' writes with an I/O error (not for want of room): the console
// names that cause, not room, and says when the disk writes them again.
TEST_F(MemoryTest, ADiskThatFailsTheMemoriesIsSaidAsAFaultNotAsAFullDisk) {
    // Stands between the memories and the disk: writes to the device named "host" fail while the
    // flag is set, and writes to other devices go through whole.
    struct Failing : power_gate::Gate {
        bool fail = true;
        power_gate::Verdict write(const char* device, std::uint64_t, std::uint32_t) override {
            return {fail && std::string(device) == "host" ? power_gate::Verdict::Fail : power_gate::Verdict::Whole, 0};
        }
        void synced(const char*, std::uint64_t) override {}
        // The interface promises that this does not return, so it throws to leave.
        [[noreturn]] void cut() override { throw power_gate::PowerCut{0}; }
    } disk;
    // Changes the SRAM before the gate is installed, so the sync below has something new to save.
    ASSERT_EQ(sysNvRamSet("abc", 3, 300), 0);
    power_gate::install(&disk);
    EXPECT_FALSE(sysMemoriesSync());
    // The flag is raised for a failing disk as well as a full one; only the console text tells the
    // two causes apart.
    EXPECT_TRUE(sysStorageFull());
    const std::string failing = board.console();
    EXPECT_NE(failing.find("storage: the host's disk fails to write the memories ("), std::string::npos) << failing;
    EXPECT_NE(failing.find("Input/output error), though not full"), std::string::npos) << failing;
    EXPECT_EQ(failing.find("until there is room"), std::string::npos) << failing;
    // The gate stays installed, so the second sync takes the same path and succeeds only because
    // the writes now do.
    disk.fail = false;
    EXPECT_TRUE(sysMemoriesSync());
    // The gate is a local object, so it is removed before it goes out of scope. The checks since
    // it was installed are all EXPECTs, which do not return early and so cannot skip this.
    power_gate::install(nullptr);
    EXPECT_FALSE(sysStorageFull());
    EXPECT_NE(board.console().find("storage: the host's disk writes the memories again"), std::string::npos);
}

TEST_F(MemoryTest, SramBounds) {
    const int size = static_cast<int>(bspSramSize());
    ASSERT_EQ(size, 4 << 20);
    // 4 MiB is 4194304 bytes; the general-purpose area is 256 bytes smaller, because the start of
    // the SRAM is kept apart from it.
    EXPECT_EQ(nvRamGetSize(), 4194048u);
    struct Case {
        int length;
        int offset;
        int result;
    };
    // The first pair sits on the edge: 16 bytes at size - 16 end exactly at the top, and one byte
    // further on they do not fit. An empty copy at the very end is allowed. The last two cases
    // overflow a 32-bit signed sum: 16 + 0x7FFFFFF8 would wrap to a negative number, so a plain
    // "offset + length <= size" test would let it through.
    const Case cases[] = {{16, size - 16, 0},  {16, size - 15, -1}, {0, size, 0}, {1, size, -1},
                          {-1, 0, -1},         {4, -1, -1},         {size, 0, 0}, {0x7FFFFFFF, 0x7FFFFFFF, -1},
                          {16, 0x7FFFFFF8, -1}};
    // Large enough for the whole-SRAM case, which copies all 4 MiB in both directions.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 8, 'z');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "@" + std::to_string(c.offset));
        EXPECT_EQ(sysNvRamSet(buffer.data(), c.length, c.offset), c.result);
        EXPECT_EQ(sysNvRamGet(buffer.data(), c.length, c.offset), c.result);
    }
}

TEST_F(MemoryTest, GetCopiesExactlyLengthBytes) {
    ASSERT_EQ(sysNvRamSet("abcdef", 6, 300), 0);
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(sysNvRamGet(buffer, 4, 301), 0);
    EXPECT_EQ(std::string(buffer, 8), "bcde####");  // nothing written past the four bytes
    // Offsets given to the set and get calls count from the start of the SRAM, while this pointer
    // starts 256 bytes in, so offset 300 is its element 44.
    EXPECT_EQ(nvRamGetStartAddress()[300 - 256], 'a');
}

TEST_F(MemoryTest, TwoMegabyteSram) {
    testsupport::TempDir other;
    // The fixture's board is taken down first, so that a board with another configuration can take
    // its place.
    hw::simBoardDestroy();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the new board reads it.
    std::ofstream(other.path().string() + "/board.toml")
        << "[identity]\nmac = \"02:10:20:30:40:50\"\n[memory]\nsram_size = 2097152\n";
    hw::SimOptions options;
    options.stateDir = other.path();
    std::string error;
    ASSERT_TRUE(hw::simBoardCreate(options, &error)) << error;
    // The size is found by the hardware initialisation, which the fixture's board runs by itself
    // but a board created directly does not.
    sysHwMemInit();
    EXPECT_EQ(bspSramSize(), 2u << 20);
    EXPECT_EQ(nvRamGetSize(), (2u << 20) - 256);
}

TEST_F(MemoryTest, BootLineIsSavedAndInvalidated) {
    // The boot line is the process's own: later tests in this program start boards from it.
    struct Restore {
        std::string line = sysBootLineGet();
        ~Restore() { sysBootLineSet(line.c_str()); }
    } restore;
    sysBootLineSet("host:quillmere");
    sysUsrBootSucceeded();
    // 14 characters and the terminator, which must have been saved too for the string comparison
    // to work.
    char line[15];
    ASSERT_EQ(sysNvRamGet(line, 15, 0), 0);
    EXPECT_STREQ(line, "host:quillmere");
    // Invalidating shows as a zero first byte, which makes the saved line an empty string.
    sysUsrBootLineInit();
    ASSERT_EQ(sysNvRamGet(line, 1, 0), 0);
    EXPECT_EQ(line[0], '\0');
}

TEST_F(MemoryTest, RawWriteRules) {
    const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    // The address must be even, so 11 below the drives is refused. 10 below is refused as well,
    // although six bytes from there would end 4 short of the drives: the accepted start is further
    // down than the end address alone would suggest.
    EXPECT_EQ(m29ewSimpleWrite(FLASH_DRIVES_BASE - 12, six, 6, nullptr), 0);
    EXPECT_EQ(m29ewSimpleWrite(FLASH_DRIVES_BASE - 11, six, 6, nullptr), -1);
    EXPECT_EQ(m29ewSimpleWrite(FLASH_DRIVES_BASE - 10, six, 6, nullptr), -1);
    // The other end of the range: nothing may be written below the boot area.
    EXPECT_EQ(m29ewSimpleWrite(FLASH_BOOT_BASE - 2, six, 2, nullptr), -1);
    const std::uint8_t five[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(m29ewSimpleWrite(FLASH_RESERVED_BASE, five, 5, nullptr), 0);
    // The chip takes 16-bit words, so an odd fifth byte is completed with 0xFF, which leaves the
    // sixth byte in its erased state.
    EXPECT_EQ(flashBytes(FLASH_RESERVED_BASE, 6), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}));
    const std::uint8_t* word = m29ewSimpleReadSingleRomBuffer(FLASH_RESERVED_BASE + 2, 2);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word[0], 0x33);
    EXPECT_EQ(word[1], 0x44);
    // Reads have to cover whole words, so a length of 3 yields no pointer.
    EXPECT_EQ(m29ewSimpleReadSingleRomBuffer(FLASH_RESERVED_BASE, 3), nullptr);
    // Programming cannot set bits again: a second, different write fails and says where.
    const std::uint8_t other[2] = {0xEE, 0xEE};
    // Exactly large enough: the message is 35 characters with its newline, plus the terminator. A
    // longer text needs larger buffers in the callers.
    char message[36] = {};
    // Turning 0x11 (00010001) into 0xEE (11101110) needs bits to go from 0 to 1, which only an
    // erase can do.
    EXPECT_EQ(m29ewSimpleWrite(FLASH_RESERVED_BASE, other, 2, message), -1);
    EXPECT_STREQ(message, "FAILED ROM REGION WRITE @ F8180000\n");
    EXPECT_EQ(m29ewWriteBufferSizeGet(), 64);
    EXPECT_EQ(m29ewSimpleGetSize(), 128u << 20);
}

TEST_F(MemoryTest, BufferWriteRefusesMoreThanOneBuffer) {
    std::vector<std::uint8_t> data(65, 0x5A);
    EXPECT_EQ(m29ewSimpleWriteSingleRomBuffer(FLASH_RESERVED_BASE, data.data(), 65, nullptr), -1);
    // The refusal comes before any programming: not even the first 64 bytes, which would have
    // fitted, are written.
    EXPECT_EQ(flashBytes(FLASH_RESERVED_BASE, 1)[0], 0xFF);
    EXPECT_EQ(m29ewSimpleWriteSingleRomBuffer(FLASH_RESERVED_BASE, data.data(), 64, nullptr), 0);
    EXPECT_EQ(flashBytes(FLASH_RESERVED_BASE + 63, 1)[0], 0x5A);
}

TEST_F(MemoryTest, EraseCoversEverySectorOfTheRange) {
    const std::uint8_t b[2] = {0, 0};
    ASSERT_EQ(m29ewSimpleWrite(FLASH_RESERVED_BASE + 0x20000 + 10, b, 2, nullptr), 0);
    // The dots printed by the erase are compared as the whole console text, so earlier output has
    // to go first.
    board.clearConsole();
    ASSERT_EQ(eraseRange(FLASH_BOOT_BASE, FLASH_BOOTROM_SIZE), 0);
    EXPECT_EQ(board.console(), "............");  // twelve 128 KiB sectors
    // Four bytes are asked for, but the sector that holds them is erased whole; start and length
    // need not be aligned to sectors.
    ASSERT_EQ(eraseRange(FLASH_RESERVED_BASE + 0x20000 + 8, 4), 0);
    EXPECT_EQ(flashBytes(FLASH_RESERVED_BASE + 0x20000 + 10, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    char message[36] = {};
    // Starts one sector below the drives and would run one sector into them, so the range is
    // refused as a whole with the start-up error text below.
    EXPECT_EQ(eraseRange(FLASH_DRIVES_BASE - 0x20000, 0x40000, message), -1);  // into the drives
    EXPECT_STREQ(message, "FAILED ROM REGION ERASE @ F8260000\n");
}

TEST_F(MemoryTest, FreshBoardHasItsOwnMacAndVersion) {
    const std::uint8_t* mac = sysQuillmereGetMACAddress();
    EXPECT_EQ(mac[0] & 0x03, 0x02);  // locally administered unicast
    EXPECT_TRUE(std::equal(mac, mac + 6, hw::boardConfig().mac.begin()));
    // The version is looked up in flash by this call, so it comes before the getter.
    sysQuillmereGetBootromVersionInit();
    EXPECT_STREQ(sysQuillmereGetBootromVersion(), "1.00");
    EXPECT_STREQ(sysQuillmereGetDeviceName(), "fenloPLC");
}

TEST_F(MemoryTest, VersionMarkerTable) {
    struct Case {
        std::string bytes;
        std::uint32_t at;
        const char* version;
    };
    // In order: a marker ended by a zero byte; one with no terminator, cut to eight characters; a
    // misspelt marker; and a correct one that lies too far in to be found. The search therefore
    // reaches a marker at 0x100 + 500 but not one at 0x100 + 1000. The explicit length 23 keeps
    // the zero byte, which the string would otherwise drop.
    const Case cases[] = {{std::string("Quillmere Version:1.23\0", 23), 0x100, "1.23"},
                          {"Quillmere Version:123456789ABC", 0x100 + 500, "12345678"},
                          {"Quillmere Versio 1.0", 0x100, "UNKNOWN"},
                          {"Quillmere Version:9.9", 0x100 + 1000, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        boardDriversResetForTest();
        // Each case programs the same area, which only works on erased flash. This also wipes the
        // MAC address in that sector.
        ASSERT_EQ(eraseRange(FLASH_BOOT_BASE, 0x20000), 0);
        std::string bytes = c.bytes;
        // Keeps the write to whole words: 23 bytes become 24, and the added 0xFF programs nothing.
        if (bytes.size() % 2 != 0) bytes.push_back('\xFF');
        ASSERT_EQ(
            m29ewSimpleWrite(FLASH_BOOT_BASE + c.at, bytes.data(), static_cast<std::uint32_t>(bytes.size()), nullptr),
            0);
        sysQuillmereGetBootromVersionInit();
        EXPECT_STREQ(sysQuillmereGetBootromVersion(), c.version);
    }
}

TEST_F(MemoryTest, MacWriteNeedsErasedFlashAndFallbackIsTheBoardsOwn) {
    const std::uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    EXPECT_EQ(sysWriteMACAddress(mac), -1);  // a MAC is there already
    EXPECT_NE(board.console().find("Failed to write MAC address\n"), std::string::npos);
    // Erasing the first boot sector removes the stored address, which sets up both the fallback
    // below and a write that can succeed.
    ASSERT_EQ(eraseRange(FLASH_BOOT_BASE, 0x20000), 0);
    std::uint8_t got[6];
    ASSERT_EQ(sysNetMacNVRamAddrGet("motetsec", 0, got, 6), 0);
    EXPECT_TRUE(std::equal(got, got + 6, hw::boardConfig().mac.begin()));  // not a shared address
    // Stores a boot line in SRAM first, so that the check at the end can see the MAC write clear
    // it.
    sysUsrBootSucceeded();
    ASSERT_EQ(sysWriteMACAddress(mac), 0);
    EXPECT_EQ(std::memcmp(sysQuillmereGetMACAddress(), mac, 6), 0);
    ASSERT_EQ(sysNetMacNVRamAddrGet("motetsec", 0, got, 6), 0);
    EXPECT_EQ(std::memcmp(got, mac, 6), 0);
    char line[1];
    ASSERT_EQ(sysNvRamGet(line, 1, 0), 0);
    EXPECT_EQ(line[0], '\0');  // boot line invalidated
}

TEST_F(MemoryTest, ErasedMacRewritesItsSectorKeepingTheRest) {
    ASSERT_EQ(eraseRange(FLASH_BOOT_BASE, 0x20000), 0);
    const std::string version = "Quillmere Version:4.2";
    // The text has 21 characters; the 22nd byte is the string's own terminator, which ends the
    // version and makes the count even.
    ASSERT_EQ(m29ewSimpleWrite(FLASH_BOOT_BASE + 0x100, version.data(), 22, nullptr), 0);
    const std::uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_EQ(sysWriteMACAddress(mac), 0);
    const std::uint8_t erased[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // An address of all 0xFF cannot be programmed over existing bits, so it is reached by erasing
    // the sector and writing the other contents back.
    ASSERT_EQ(inTask([&] { return sysWriteMACAddress(erased); }), 0);  // the sector erase waits on the chip
    EXPECT_EQ(std::memcmp(sysQuillmereGetMACAddress(), erased, 6), 0);
    sysQuillmereGetBootromVersionInit();
    EXPECT_STREQ(sysQuillmereGetBootromVersion(), "4.2");  // the rest of the sector kept
    // Called without a task, unlike the step above: the address bytes are erased, so this write
    // needs no sector erase.
    ASSERT_EQ(sysWriteMACAddress(mac), 0);                 // and the address programs again
    EXPECT_EQ(std::memcmp(sysQuillmereGetMACAddress(), mac, 6), 0);
}

class BootromTest : public MemoryTest {
protected:
    std::string writeImage(const std::string& name, std::size_t size) {
        std::vector<char> image(size);
        // The pattern makes each offset predictable: byte 0 is 1, and byte 0x80 is 128 * 7 + 1 =
        // 897, or 0x81 once cut to eight bits. Neighbouring bytes differ, so a shifted copy shows
        // up.
        for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>(i * 7 + 1);
        std::ofstream(dir.path().string() + "/usb0/" + name, std::ios::binary)
            .write(image.data(), static_cast<long>(size));
        // The file is created in the host directory, but the drivers are given the board's own
        // path to it.
        return "/usb0/" + name;
    }
};

TEST_F(BootromTest, ReplacementKeepsTheMac) {
    // Copied out, so the expected value does not depend on what the returned pointer shows once
    // the flash has been erased and rewritten.
    const std::vector<std::uint8_t> mac(sysQuillmereGetMACAddress(), sysQuillmereGetMACAddress() + 6);
    const std::string path = writeImage("boot.bin", 300000);
    ASSERT_EQ(inTask([&] { return sysWriteBootrom(path.c_str(), mac.data()); }), 0);
    EXPECT_EQ(flashBytes(FLASH_MAC_ADDRESS, 6), mac);
    // Compares the 0x80 bytes in front of the address, which must come from the file untouched.
    const std::vector<std::uint8_t> start = flashBytes(FLASH_BOOT_BASE, 0x80);
    for (std::size_t i = 0; i < start.size(); ++i) ASSERT_EQ(start[i], static_cast<std::uint8_t>(i * 7 + 1));
    // Checks the last byte of the file, (299999 * 7 + 1) mod 256 = 0x1A, and that the byte after
    // it stays erased.
    EXPECT_EQ(flashBytes(FLASH_BOOT_BASE + 299999, 2),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(299999 * 7 + 1), 0xFF}));
}

TEST_F(BootromTest, ZeroMacLeavesTheFilesBytes) {
    const std::uint8_t zero[6] = {};
    const std::string path = writeImage("boot.bin", 1000);
    ASSERT_EQ(inTask([&] { return sysWriteBootrom(path.c_str(), zero); }), 0);
    std::vector<std::uint8_t> expected;
    // The address field is at 0x80 to 0x85 of the boot ROM. An all-zero address is not written
    // there, so the file's bytes 0x81, 0x88, 0x8F and so on remain.
    for (int i = 0x80; i < 0x86; ++i) expected.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    EXPECT_EQ(flashBytes(FLASH_MAC_ADDRESS, 6), expected);
    EXPECT_NE(board.console().find("00:00:00:00:00:00 MAC address detected, this will be erased\n"), std::string::npos);
}

TEST_F(BootromTest, UnusableFilesAreRefusedBeforeErasing) {
    // Covers the address field and the version marker at 0x100, so an erase started too early
    // would show.
    const std::vector<std::uint8_t> before = flashBytes(FLASH_BOOT_BASE, 0x200);
    const std::uint8_t* mac = sysQuillmereGetMACAddress();
    const std::string tooBig = writeImage("big.bin", FLASH_BOOTROM_SIZE + 1);
    const std::string empty = writeImage("empty.bin", 0);
    EXPECT_EQ(sysWriteBootrom(tooBig.c_str(), mac), -1);
    EXPECT_EQ(sysWriteBootrom(empty.c_str(), mac), -1);
    EXPECT_EQ(sysWriteBootrom("/usb0/missing.bin", mac), -1);
    // The path begins on the USB drive but climbs out of it, so it is refused like a missing file.
    EXPECT_EQ(sysWriteBootrom("/usb0/../board.toml", mac), -1);
    EXPECT_EQ(sysWriteBootrom(empty.c_str(), nullptr), -1);
    EXPECT_EQ(flashBytes(FLASH_BOOT_BASE, 0x200), before);
    EXPECT_NE(board.console().find("copy failed to open source /usb0/missing.bin"), std::string::npos);
    // An image of exactly the area's size is the largest accepted one. It is really erased and
    // written, so it runs in a task, unlike the refused calls above.
    const std::string full = writeImage("full.bin", FLASH_BOOTROM_SIZE);
    EXPECT_EQ(inTask([&] { return sysWriteBootrom(full.c_str(), mac); }), 0);
}

TEST_F(MemoryTest, BoardVersionAndUsbPort) {
    testsupport::TempDir other;
    hw::simBoardDestroy();
    std::ofstream(other.path().string() + "/board.toml")
        << "[identity]\nmac = \"02:10:20:30:40:50\"\nboard_version = 9\n[usb]\novercurrent = true\n";
    hw::SimOptions options;
    options.stateDir = other.path();
    std::string error;
    ASSERT_TRUE(hw::simBoardCreate(options, &error)) << error;
    EXPECT_EQ(sysQuillmereGetBoardVersion(), 9);
    EXPECT_EQ(sysQuillmereUsbDeviceInserted(), 1);
    EXPECT_EQ(sysQuillmereUsbInOvercurrent(), 1);
    // The simulated stick is present as long as this directory exists; creating the board made it,
    // so removing it unplugs the stick.
    std::filesystem::remove_all(other.path().string() + "/usb0");
    kernel::clockAdvance(100000000);  // the port reports it within its debounce interval
    EXPECT_EQ(sysQuillmereUsbDeviceInserted(), 0);
}

}  // namespace
