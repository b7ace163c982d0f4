#pragma once
// The history drive on the test board's NOR flash, for the power-cut scenarios over it: the board
// on a state directory (a small history region, so that each start stays short), the drive mounted
// as the instrument mounts it, the blocks it holds and the check of their headers on the chip as
// the power left it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/flash_drives.h"
#include "board/memory_map.h"
#include "hffs/hffs_drive.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_format.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_vx_driver.h"
#include "hffs_collector_idle.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "nvmem/nv_map.h"
#include "small_history_region.h"
#include "testsupport/power_cut.h"
#include "testsupport/test_board.h"

namespace historytest {

class HistoryDriveBoard {
public:
    static constexpr std::uint32_t kChipBytes = 32u << 20;

    explicit HistoryDriveBoard(std::string stateDir) : stateDir_(std::move(stateDir)) {}
    ~HistoryDriveBoard() { powerOff(); }
    HistoryDriveBoard(const HistoryDriveBoard&) = delete;
    HistoryDriveBoard& operator=(const HistoryDriveBoard&) = delete;

    void powerOn() {
        testboard::Options o;
        o.startClock = false;
        o.boardToml = "[memory]\nnor_size = " + std::to_string(kChipBytes) + "\n";
        board_ = std::make_unique<testboard::TestBoard>(stateDir_, o);
        ASSERT_TRUE(board_->ok()) << board_->error();
        hffs::clearUnusable();
        hffs_test::useSmallHistoryRegion(kChipBytes);
    }
    void powerOff() {
        kernel::joinEndedTasks();  // the drive's collector, ended with its driver: the clock is not ours
        board_.reset();
    }
    void task(const std::function<void()>& fn) { ASSERT_TRUE(board_->runInTask(fn, 3600 * 1024)); }

    // The drive as "/history" (quietly); 0 when it came up.
    static i32 mount() {
        struct Quiet {
            Quiet() { testing::internal::CaptureStdout(); }
            ~Quiet() { testing::internal::GetCapturedStdout(); }
        } quiet;
        static std::atomic<u8> corrupt{0};
        hffsDrvInit(nullptr, nullptr, nullptr, 0);
        return hffsDriveCreate(84, 4000, &corrupt, 2, get_HFFS_non_vol_memory_region_addr(), kHffsRegionSize,
                               "/history", "/", "/system", false);
    }

    // The state with the drive mounted once, made ready by fill (the drive mounted; its calls that
    // reach the drive run in tasks) and its collector idle, saved: every run from it then makes the
    // same writes, no erase of the new region left to fall among them.
    void prepare(testsupport::power_cut::SavedState& saved, const std::function<void()>& fill = {}) {
        powerOn();
        task([] { ASSERT_EQ(mount(), 0); });
        if (fill) fill();
        task([] {
            EXPECT_TRUE(hffs_test::waitForCollector("/history"));
            hffs::shutdownDriver();
        });
        powerOff();
        saved.save(stateDir_);
    }

    // A restart on what the memories hold: the drive comes up, and the headers of the blocks it
    // uses hold on the chip as the power left it. It stays mounted until unmount.
    void restart() {
        powerOff();
        powerOn();
        std::vector<u32> blocks;
        i32 rc = -1;
        task([&] {
            rc = mount();
            if (rc == 0) blocks = blocksInUse();
        });
        EXPECT_EQ(rc, 0) << "the drive comes up";
        EXPECT_FALSE(blocks.empty()) << "the drive names the blocks it uses";
        region_ = bspGetFlashLayout(2)->start - FLASH_BOOT_BASE;
        verifyHeaders(blocks);
        lastBlocks_ = blocks;
    }
    void unmount() {
        task([] { hffs::shutdownDriver(); });
    }

    // Every block in use has a header whose CRC holds, read from the chip as the power left it.
    void verifyHeaders(const std::vector<u32>& blocks) const {
        std::ifstream nor(norFile(), std::ios::binary);
        for (const u32 block : blocks) {
            u8 header[kHffsBlockHdrSize] = {};
            nor.seekg(static_cast<std::streamoff>(region_) + block);
            nor.read(reinterpret_cast<char*>(header), sizeof header);
            for (u8& b : header) b = static_cast<u8>(~b);  // the file holds the cells inverted (erased: 0)
            EXPECT_EQ(hffsCrc32(header, kHffsBlockHdrCrcOffset, kHffsCrcSeed),
                      hffsExtractUint32(header + kHffsBlockHdrCrcOffset))
                << "block header CRC of the block in use at " << std::hex << block;
        }
    }

    std::string norFile() const { return stateDir_ + "/nor.bin"; }
    // Where the history region starts in the chip's file, and the blocks in use, at the last restart.
    u32 region() const { return region_; }
    const std::vector<u32>& lastBlocks() const { return lastBlocks_; }

private:
    // The blocks the mounted drive holds in its groups and its free pool, as its diagnostics name
    // them (region offsets); blocks waiting to be erased may hold anything.
    static std::vector<u32> blocksInUse() {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* dump = open_memstream(&text, &size);
        const int fd = ios::iosOpen("/history", O_RDONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            ios::iosIoctl(fd, hffsIoDiags, reinterpret_cast<std::intptr_t>(dump));
            ios::iosClose(fd);
        }
        std::fclose(dump);
        std::istringstream lines(std::string(text, size));
        std::free(text);
        std::vector<u32> blocks;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t add = line.find("Add=");
            const bool used = line.find("Grp=") != std::string::npos || line.find("1stNonHd=") != std::string::npos;
            if (add != std::string::npos && used) blocks.push_back(std::stoul(line.substr(add + 4, 8), nullptr, 16));
        }
        return blocks;
    }

    std::string stateDir_;
    std::unique_ptr<testboard::TestBoard> board_;
    u32 region_ = 0;
    std::vector<u32> lastBlocks_;
};

}  // namespace historytest
