// The history drive on the in-memory flash: start-up on unformatted and too small flash, the open
// rules, the ioctl table, and files kept across a restart.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hffs/hffs_drive.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_factory_format.h"
#include "hffs/hffs_format.h"
#include "hffs_log_fixture.h"
#include "testsupport/hffs_doubles.h"

namespace {

using hffs_test::kNow;
using hffs_test::kTaskTicks1024;
using testsupport::runInTask;

constexpr const char* kDir = "/1F2E3D3007000041";
constexpr const char* kFile = "/1F2E3D3007000041/x~20231127_1F2E3D3007000041.uhh";

// Keeps one time per group in memory. The fixture owns it, so the times outlive each drive and are
// there at the next start. A group that was never set reads as 0, since the map creates missing
// entries with zero, and groups from 30 up are refused.
class MapNvRam : public HffsNonVolRam {
public:
    HffsStatus getModifyTime(u8 group, u32* time) override {
        if (group >= 30) return hffsFailed;
        *time = times[group];
        return hffsOk;
    }
    HffsStatus setModifyTime(u8 group, u32 time) override {
        if (group >= 30) return hffsFailed;
        times[group] = time;
        return hffsOk;
    }
    HffsStatus dumpNvRamDiags(std::FILE* file) override {
        return std::fprintf(file, "\n  NV") < 0 ? hffsDiagsFailed : hffsOk;
    }
    std::map<u8, u32> times;
};

class HffsDriveTest : public hffs_test::HffsLogFixture {
protected:
    void SetUp() override {
        HffsLogFixture::SetUp();
        // 96 blocks of 4096 bytes make 393216 bytes, enough for the drive to start; the test for a
        // small region lowers only the block count.
        config.blockSize = 4096;
        config.blockCount = 96;
        config.atomicWriteAlignSize = 32;
    }
    // One run of the drive on what the last run left, as a kernel task; body runs when it started.
    HffsStatus session(const std::function<void(HffsDrive&)>& body, bool format = false) {
        // Preset to a failure, so that a task that stops before initialise() is not taken for a
        // good start.
        HffsStatus started = hffsFailed;
        EXPECT_TRUE(runInTask(
            [&] {
                auto drive = std::make_unique<HffsDrive>(&nv, "/history", "/", 84, 4000, false);
                auto mtd = image.empty() ? std::make_unique<HffsMtdRam>(drive.get(), config)
                                         : std::make_unique<HffsMtdRam>(drive.get(), config, image);
                ASSERT_EQ(mtd->initMtd(), hffsOk);
                started = drive->initialise(format);
                if (drive->usable()) body(*drive);
                // The drive goes first because its blocks point into the device, and mtd, declared
                // later, would otherwise be destroyed before it. Copying the image afterwards also
                // catches anything written while the drive shuts down.
                drive.reset();
                image = mtd->image();
            },
            kTaskTicks1024));
        return started;
    }
    // Creates kFile with data in it.
    static void writeFile(HffsDrive& d, const std::string& data) {
        HffsDescriptor* desc = nullptr;
        // The descriptor has write access only, so a test that wants to read the data back has to
        // open the file again.
        ASSERT_EQ(d.createFile(kFile, kHffsWriteOnlyAccess, &desc), hffsOk);
        EXPECT_EQ(d.write(desc, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size())), hffsOk);
        EXPECT_EQ(d.close(desc), hffsOk);
    }

    HffsMtdRamConfig config;
    std::vector<u8> image;
    MapNvRam nv;
};

// The first session meets a blank device, formats it and writes one file. The second starts from
// the saved image and must find that file by a path with other letter case and separators.
TEST_F(HffsDriveTest, UnformattedFlashComesUpEmptyAndKeepsFilesAcrossARestart) {
    const std::string data = "history data";
    EXPECT_EQ(session([&](HffsDrive& d) {
                  EXPECT_EQ(d.numFiles(), 0U);
                  writeFile(d, data);
              }),
              hffsOk);
    EXPECT_TRUE(logged("Drive not formatted"));
    EXPECT_TRUE(logged("No files found"));
    EXPECT_EQ(session([&](HffsDrive& d) {
                  EXPECT_EQ(d.numFiles(), 1U);
                  HffsDescriptor* desc = nullptr;
                  ASSERT_EQ(d.open("/1f2e3d3007000041\\X~20231127_1F2E3D3007000041.UHH", 0, &desc), hffsOk);
                  std::string got(64, '\0');
                  u32 n = 0;
                  // Asking for 64 bytes of a 12-byte file still delivers the data: n becomes 12
                  // and the status says that the end was reached. Callers must use n even when the
                  // status is not hffsOk.
                  EXPECT_EQ(d.read(desc, reinterpret_cast<u8*>(got.data()), 64, &n), hffsEndOfFile);
                  EXPECT_EQ(got.substr(0, n), data);
                  EXPECT_EQ(d.close(desc), hffsOk);
                  EXPECT_EQ(d.read(desc, reinterpret_cast<u8*>(got.data()), 1, &n), hffsNotOpen);
                  // This differs from the descriptor table, whose own close() answers hffsNotOpen
                  // for a descriptor it does not know.
                  EXPECT_EQ(d.close(desc), hffsOk) << "an unknown descriptor changes nothing";
              }),
              hffsOk);
}

TEST_F(HffsDriveTest, AFactoryFormattedRegionComesUpFormattedEmptyAndWritable) {
    const u32 bytes = config.blockSize * config.blockCount;
    // Erased flash reads as all ones, and programming can only turn ones into zeros. The region
    // starts as 0xFF and the writer below combines with AND, so a formatter that programmed the
    // same bytes twice with different data would leave a damaged image here.
    image.assign(bytes, 0xFF);
    hffsFactoryFormat(bytes, config.blockSize, [this](u32 offset, const u8* data, u32 length) {
        ASSERT_LE(offset + length, image.size());
        for (u32 i = 0; i < length; ++i) image[offset + i] &= data[i];
    });
    EXPECT_EQ(session([&](HffsDrive& d) {
                  HffsDriveInfoT info{};
                  ASSERT_EQ(d.driveInfo(&info), hffsOk);
                  EXPECT_EQ(info.numBlocks, config.blockCount);
                  EXPECT_EQ(info.lowestEraseCount, 1U);
                  EXPECT_EQ(info.highestEraseCount, 1U);
                  // With 96 blocks and a lowest and highest count of 1, the sum must be 96; a
                  // block left out of the figures would make it smaller.
                  EXPECT_EQ(info.sumEraseCounts, config.blockCount) << "every block free, none waiting for an erase";
                  writeFile(d, "x");
              }),
              hffsOk);
    EXPECT_FALSE(logged("Drive not formatted"));
    EXPECT_EQ(session([&](HffsDrive& d) { EXPECT_EQ(d.numFiles(), 1U); }), hffsOk);
}

// A free block whose header was damaged while the drive held files (bits lost, a byte rotted) is
// no header at the next start: the block is erased and formatted again, its damaged count never
// reaches the drive's wear figures, and the files stay.
TEST_F(HffsDriveTest, ADamagedFreeBlockHeaderIsErasedAgainAndNotTakenForWear) {
    // The bytes in flipped are XORed over the header from offset on. In the first case an erase
    // count of 1, stored as 00 00 00 01, becomes 7F FF 00 01, or 0x7FFF0001, which would dominate
    // the wear figures if it were believed.
    struct Case {
        const char* what;
        u32 offset;
        std::vector<u8> flipped;  // bits that came out wrong
    } const cases[] = {
        {"erase count rotted", kHffsEraseCountOffset, {0x7F, 0xFF, 0x00, 0x00}},
        {"a bit of the CRC", kHffsBlockHdrCrcOffset + 3, {0x01}},
        {"a bit of the sequence number", 2, {0x40}},
    };
    const std::string data = "history kept beside a damaged block";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 bytes = config.blockSize * config.blockCount;
        // Every case starts again from a freshly formatted region, so damage from the case before
        // cannot add up.
        image.assign(bytes, 0xFF);
        hffsFactoryFormat(bytes, config.blockSize, [this](u32 offset, const u8* from, u32 length) {
            for (u32 i = 0; i < length; ++i) image[offset + i] &= from[i];
        });
        ASSERT_EQ(session([&](HffsDrive& d) { writeFile(d, data); }), hffsOk);
        // The block count serves as "none found", since valid indexes end one below it; the ASSERT
        // after the loop relies on that.
        u32 damaged = config.blockCount;
        for (u32 b = 0; b < config.blockCount; ++b) {
            // A type byte that still reads 0xFF was never programmed, which marks a block not yet
            // in use. Damaging a used block would put the file itself at risk and test something
            // else.
            if (image[b * config.blockSize + kHffsTypeHdrOffset] == 0xFF) damaged = b;  // the last free one
        }
        ASSERT_LT(damaged, config.blockCount);
        const u32 base = damaged * config.blockSize;
        // XOR can flip a bit either way, unlike the AND used for programming, so this also covers
        // bits that turned from zero to one.
        for (std::size_t i = 0; i < c.flipped.size(); ++i) image[base + c.offset + i] ^= c.flipped[i];

        EXPECT_EQ(session([&](HffsDrive& d) {
                      HffsDriveInfoT info{};
                      ASSERT_EQ(d.driveInfo(&info), hffsOk);
                      EXPECT_LE(info.highestEraseCount, 2U) << "the damaged count is no wear";
                      // The erase is not finished when initialise() returns. Each one-tick delay
                      // lets other tasks run, and the limit of 1000 rounds makes a stuck erase
                      // fail the next check instead of hanging the test.
                      for (int i = 0; i < 1000 && d.pRecycler()->numUnerasedBlocks() > 0; ++i) taskDelay(1);
                      EXPECT_EQ(d.pRecycler()->numUnerasedBlocks(), 0U);
                      HffsDescriptor* desc = nullptr;
                      ASSERT_EQ(d.open(kFile, 0, &desc), hffsOk);
                      std::string got(64, '\0');
                      u32 n = 0;
                      EXPECT_EQ(d.read(desc, reinterpret_cast<u8*>(got.data()), 64, &n), hffsEndOfFile);
                      EXPECT_EQ(got.substr(0, n), data);
                      EXPECT_EQ(d.close(desc), hffsOk);
                  }),
                  hffsOk);
        const u8* header = &image[base];
        // The image was taken after the drive had gone, so this is the final state of the flash:
        // the checksum over the bytes before the CRC field must equal the value stored in it.
        EXPECT_EQ(hffsCrc32(header, kHffsBlockHdrCrcOffset, kHffsCrcSeed),
                  hffsExtractUint32(header + kHffsBlockHdrCrcOffset))
            << "the block was formatted again";
        EXPECT_LE(hffsExtractUint32(header + kHffsEraseCountOffset), 2U);
    }
}

TEST_F(HffsDriveTest, TooSmallARegionLeavesTheDriveUnusableWithoutARestart) {
    // 89 blocks of 4096 bytes are 364544 bytes. The start is refused with a status, the body never
    // runs, and no critical error is raised.
    config.blockCount = 89;
    bool ran = false;
    EXPECT_EQ(session([&](HffsDrive&) { ran = true; }), hffsFlashTooSmall);
    EXPECT_FALSE(ran);
    EXPECT_EQ(criticalCalls(), 0);
}

TEST_F(HffsDriveTest, OpenFollowsItsFlagsAndRefusesWhatCannotBeDone) {
    session([&](HffsDrive& d) {
        HffsDescriptor* desc = nullptr;
        ASSERT_EQ(d.createFile(kFile, kHffsWriteOnlyAccess, &desc), hffsOk);
        d.close(desc);
        const std::string tooLong = std::string(kDir) + "/" + std::string(300, 'a') + "1F2E3D3007000041.uhh";
        struct Case {
            std::string path;
            u32 flags;
            HffsStatus status;
        } const cases[] = {
            {kFile, kHffsOTrunc, hffsOpenFlags},
            {kFile, kHffsOTrunc | kHffsOCreat | kHffsWriteOnlyAccess, hffsOpenFlags},  // no silent append
            {kFile, kHffsReadOnlyAccess, hffsOk},
            {"/1F2E3D3007000042", 0, hffsDirNotFound},
            {"/1F2E3D3007000042", kHffsOCreat, hffsOk},
            {"/1F2E3D3007000043/x~20231127_1F2E3D3007000043.uhh", 0, hffsFileNotFound},
            {"/1F2E3D3007000043/x~20231127_1F2E3D3007000043.uhh", kHffsOCreat, hffsOpenFlags},  // no write access
            {"/1F2E3D3007000043/x~20231127_1F2E3D3007000043.uhh", kHffsOCreat | kHffsWriteOnlyAccess, hffsOk},
            {"/d/aaaaaaaa1E000000.uhh", kHffsOCreat | kHffsWriteOnlyAccess, hffsGroupOutOfRange},
            {tooLong, 0, hffsBadPath},
            {"/a/b/c", 0, hffsBadPath},
        };
        for (const Case& c : cases) {
            // A non-null junk value shows that a refused open really sets the descriptor to null
            // and does not just leave it alone.
            desc = reinterpret_cast<HffsDescriptor*>(1);
            EXPECT_EQ(d.open(c.path.c_str(), c.flags, &desc), c.status) << c.path << " " << c.flags;
            EXPECT_EQ(desc != nullptr, c.status == hffsOk);
            d.close(desc);
        }
        // The device itself lists every directory of every group.
        ASSERT_EQ(d.open("", 0, &desc), hffsOk);
        std::vector<std::string> names;
        const char* name = nullptr;
        while (d.ioctl(desc, hffsIoReadDir, reinterpret_cast<std::intptr_t>(&name), nullptr) == hffsOk) {
            names.emplace_back(name);
        }
        // The refused rows left nothing behind: the directory d is not listed although its row
        // asked for creation.
        EXPECT_EQ(names, (std::vector<std::string>{"1F2E3D3007000041", "1F2E3D3007000042", "1F2E3D3007000043"}));
        d.close(desc);
    });
}

// One chip has one block size; two devices of different sizes behind one drive stand for a region
// of mixed blocks. The drive takes the blocks, but cannot state sizes in blocks any more.
TEST_F(HffsDriveTest, BlocksOfTwoSizesLeaveTheStatusCallsWithoutAnAnswer) {
    // Formatting on request leaves an image with free blocks, which the first device below starts
    // from.
    ASSERT_EQ(session([](HffsDrive&) {}, true), hffsOk);
    const std::vector<u8> small = image;
    HffsMtdRamConfig large = config;
    // The second device has 8 blocks of 8192 bytes, so its block size cannot match the 4096 of the
    // first.
    large.blockSize = 2 * config.blockSize;
    large.blockCount = 8;
    ASSERT_TRUE(runInTask(
        [&] {
            // The message goes to standard output, so the capture has to begin before the devices
            // hand over their blocks.
            testing::internal::CaptureStdout();
            auto drive = std::make_unique<HffsDrive>(&nv, "/history", "/", 84, 4000, false);
            HffsMtdRam first(drive.get(), config, small);
            HffsMtdRam second(drive.get(), large);
            ASSERT_EQ(first.initMtd(), hffsOk);
            ASSERT_EQ(second.initMtd(), hffsOk);
            EXPECT_NE(testing::internal::GetCapturedStdout().find("Different size flash blocks"), std::string::npos);
            EXPECT_GT(drive->pRecycler()->numFreeBytes(), 0U) << "the formatted blocks are free";
            HffsDescriptor* desc = nullptr;
            ASSERT_EQ(drive->open("", 0, &desc), hffsOk);
            HffsStatfs statfs{};
            HffsDriveInfoT info{};
            // Preset to a value that cannot be right, so the 0 checked below must have been
            // written by the call.
            u32 free = 99;
            EXPECT_EQ(drive->ioctl(desc, hffsIoFstatFsGet, reinterpret_cast<std::intptr_t>(&statfs), nullptr),
                      hffsBlocksDiffer);
            EXPECT_EQ(drive->ioctl(desc, hffsIoDriveInfo, reinterpret_cast<std::intptr_t>(&info), nullptr),
                      hffsBlocksDiffer);
            EXPECT_EQ(drive->ioctl(desc, hffsIoNFree, reinterpret_cast<std::intptr_t>(&free), nullptr), hffsOk);
            EXPECT_EQ(free, 0U);
            drive->close(desc);
            // With no one block size the region counts no blocks for the size check either.
            testing::internal::CaptureStdout();
            // Together the devices hold 458752 bytes, more than the 393216 that pass in the other
            // tests, so it is the mixed block size and not the capacity that fails the check.
            EXPECT_EQ(drive->initialise(false), hffsFlashTooSmall);
            testing::internal::GetCapturedStdout();
            drive.reset();  // its blocks still point at the devices
        },
        kTaskTicks1024));
}

// Four descriptors stay open together: a file, a directory, and the device itself once for reading
// and once for writing. The same code can succeed on one and be refused on another, so each row
// pairs a code with a descriptor.
TEST_F(HffsDriveTest, IoctlsAnswerOnlyForTheDescriptorsTheyFit) {
    session([&](HffsDrive& d) {
        HffsDescriptor* file = nullptr;
        ASSERT_EQ(d.createFile(kFile, kHffsWriteOnlyAccess, &file), hffsOk);
        d.write(file, reinterpret_cast<const u8*>("abcdef"), 6);
        HffsDescriptor* dir = nullptr;
        ASSERT_EQ(d.open(kDir, 0, &dir), hffsOk);
        HffsDescriptor* driveRead = nullptr;
        ASSERT_EQ(d.open("", 0, &driveRead), hffsOk);
        HffsDescriptor* driveWrite = nullptr;
        ASSERT_EQ(d.open("", kHffsWriteOnlyAccess, &driveWrite), hffsOk);
        u32 value = 0;
        const char* entry = nullptr;
        char name[kHffsMaxNameBuffer];
        HffsStatfs statfs{};
        struct Case {
            HffsDescriptor* desc;
            i32 code;
            std::intptr_t arg;
            HffsStatus status;
        } const cases[] = {
            {file, hffsIoNRead, reinterpret_cast<std::intptr_t>(&value), hffsOk},
            {dir, hffsIoNRead, reinterpret_cast<std::intptr_t>(&value), hffsOpenFlags},
            {dir, hffsIoSeek, 0, hffsOpenFlags},
            {driveRead, hffsIoAttribSet, 1, hffsOpenFlags},
            {file, hffsIoReadDir, reinterpret_cast<std::intptr_t>(&entry), hffsDirNotFound},
            {driveRead, hffsIoDiskInit, 0, hffsOpenFlags},
            {file, hffsIoDiskInit, 0, hffsOpenFlags},
            {driveWrite, hffsIoDiskInit, 0, hffsFileBusy},  // a file is open
            {file, hffsIoGetName, reinterpret_cast<std::intptr_t>(name), hffsOk},
            {driveRead, hffsIoFstatFsGet, reinterpret_cast<std::intptr_t>(&statfs), hffsOk},
            {file, hffsIoFlush, 0, hffsOk},
            {file, 99, 0, hffsBadIoctl},
            {reinterpret_cast<HffsDescriptor*>(8), hffsIoFlush, 0, hffsNotOpen},
        };
        for (const Case& c : cases) EXPECT_EQ(d.ioctl(c.desc, c.code, c.arg, nullptr), c.status) << c.code;
        // The name was filled in by the table run above. It comes back with backslashes although
        // the file was created with forward slashes.
        EXPECT_STREQ(name, "\\1F2E3D3007000041\\x~20231127_1F2E3D3007000041.uhh");
        EXPECT_EQ(statfs.blockSize, 4096U);
        EXPECT_EQ(statfs.userBlocks, 96U);
        EXPECT_TRUE(logged("Unsupported IOCTL func: 99"));
        d.close(file);
        // Only open files block a format. The directory and device descriptors are still open
        // here, and the directory's one then answers that its directory is gone.
        EXPECT_EQ(d.ioctl(driveWrite, hffsIoDiskInit, 0, nullptr), hffsOk) << "no file open any more";
        EXPECT_EQ(d.numFiles(), 0U);
        EXPECT_EQ(d.ioctl(dir, hffsIoReadDir, reinterpret_cast<std::intptr_t>(&entry), nullptr), hffsDirNotFound)
            << "its directory went with the format";
        d.close(dir);
        d.close(driveRead);
        d.close(driveWrite);
    });
    EXPECT_TRUE(logged("explicitly reformatted"));
}

}  // namespace
