/*
 * Runs a test body against a drive that lives for one session and carries the flash from session
 * to session. session() builds the drive from image and modifyTimes, starts it, runs the body,
 * stops it and copies the flash back into image, where the next session begins. Between two
 * sessions a test may change image to imitate damage. The helpers look paths up in the drive they
 * are given at each call, so no file pointer has to survive a restart.
 */
#pragma once
// Groups on the in-memory flash through restarts: a small region of 4 KiB blocks, one drive per
// session on what the last session left, and helpers that create, write and read files by path.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hffs_log_fixture.h"
#include "hffs_test_drive.h"

namespace hffs_test {

inline constexpr u32 kB = 4096;

// For example dirName(7, 1) gives ABCDEF3007000001: the two hex digits after the first eight
// characters are the group.
inline std::string dirName(int group, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "ABCDEF30%02X0000%02X", group, n);
    return name;
}
inline std::string filePath(int group, int dir, int n) {
    char path[96];
    std::snprintf(path, sizeof path, "/%s/x~%08d_%s.uhh", dirName(group, dir).c_str(), n, dirName(group, dir).c_str());
    return path;
}
// Each byte depends only on its index and the seed (seed 1 gives 13, 20, 27 and so on), so a
// shorter pattern is a prefix of a longer one.
inline std::string pattern(u32 length, u32 seed) {
    std::string data(length, '\0');
    for (u32 i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + seed * 13) % 0xFD);  // no FE, no FF
    return data;
}

class HffsGroupTest : public HffsLogFixture {
protected:
    void SetUp() override {
        HffsLogFixture::SetUp();
        config.blockSize = kB;
        config.blockCount = 12;
        config.atomicWriteAlignSize = 32;
    }
    // One run of the drive on what the last run left, as a kernel task.
    void session(const std::function<void(TestDrive&)>& body, u32 reserve = 2) {
        EXPECT_TRUE(testsupport::runInTask(
            [&] {
                auto drive = std::make_unique<TestDrive>(config, image, &modifyTimes, reserve);
                EXPECT_EQ(drive->start(), hffsOk);
                // A failed ASSERT in the body returns from the body only, so the drive is still
                // stopped and its flash saved.
                body(*drive);
                drive->stop();
                image = drive->mtd->image();
            },
            kTaskTicks1024));
    }
    static HffsFile* create(TestDrive& d, const std::string& path, HffsDirectory** dir = nullptr) {
        HffsFile* file = nullptr;
        HffsDirectory* where = nullptr;
        EXPECT_EQ(d.groups.createFile(HffsPathname(path.c_str()), &file, &where), hffsOk) << path;
        if (dir != nullptr) *dir = where;
        return file;
    }
    static HffsStatus write(TestDrive& d, const std::string& path, const std::string& data) {
        HffsFile* file = nullptr;
        HffsDirectory* dir = nullptr;
        HffsStatus status = d.groups.locateFile(HffsPathname(path.c_str()), &file, &dir);
        if (status != hffsOk) return status;
        HffsDescriptor* desc = nullptr;
        status = d.descs->openFile(file, dir, kHffsWriteOnlyAccess, &desc);
        if (status != hffsOk) return status;
        status = static_cast<HffsFileDesc*>(desc)->writeFile(reinterpret_cast<const u8*>(data.data()),
                                                             static_cast<u32>(data.size()));
        // Closed after a failed write too, since an open writer would make the next create in the
        // group fail with hffsFileBusy.
        EXPECT_EQ(d.descs->close(desc), hffsOk);
        return status;
    }
    // The whole file, or "<missing>".
    static std::string read(TestDrive& d, const std::string& path) {
        HffsStatus status = hffsOk;
        const std::string out = readWhole(d, path, &status);
        EXPECT_TRUE(status == hffsOk || (status == hffsEndOfFile && out.empty())) << status;
        return out;
    }
    static HffsLogicalBlocks& chain(TestDrive& d, u8 group) { return d.groups.locateGroup(group)->pLogicalBlocks(); }
    // Bytes left in the newest block, which is the last of the chain. The group must exist.
    static u32 room(TestDrive& d, u8 group) {
        HffsBlock* newest = chain(d, group).pListOfBlocks().lastItem();
        return newest->whatBlockSize() - static_cast<u32>(newest->whatWritePos());
    }

    HffsMtdRamConfig config;
    std::vector<u8> image;
    std::map<u8, u32> modifyTimes;
};

}  // namespace hffs_test
