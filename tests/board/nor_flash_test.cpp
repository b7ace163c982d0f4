// The flash driver over the simulated chip: identification and clipping, buffered writes, failure
// texts, and erases that readers suspend.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "board/flash_drives.h"
#include "board/memory_map.h"
#include "board/nor_flash.h"
#include "board/raw_flash.h"
#include "board/timers.h"
#include "hw/bus.h"
#include "hw/nor_chip.h"
#include "hw/regs/nor_flash.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// The chip's word at a bus address of the flash.
hw::regs::Reg<2, hw::regs::nor::Chip> flashWord(std::uint32_t address) {
    // The chip is addressed in 16-bit words, so the byte offset from the chip base is halved to
    // give the index. Both bytes of a word lead to the same register.
    return hw::regs::nor::Chip::kWords[(address - hw::regs::nor::kChipBase) / 2];
}

std::string boardToml(std::uint32_t norSize) { return "[memory]\nnor_size = " + std::to_string(norSize) + "\n"; }

// The options other than the TOML text keep their defaults, so a case differs from the plain board
// in nothing but nor_size.
testboard::Options withChip(std::uint32_t norSize) {
    testboard::Options o;
    o.boardToml = boardToml(norSize);
    return o;
}

// Binds the flash to the socket of the drive, then offers it to each entry of mtdTable in turn and
// stops at the first that accepts it. The structure is cleared once, before the loop, so nothing
// from an earlier identification is carried over. flUnknownMedia means that no entry took the
// chip.
FLStatus identify(FLFlash* flash, unsigned drive) {
    *flash = FLFlash{};
    flash->socket = flSocketOf(drive);
    for (int i = 0; i < noOfMTDs; ++i) {
        if (mtdTable[i](flash) == flOK) return flOK;
    }
    return flUnknownMedia;
}

// Reads the stored bytes straight from the board's NOR model, by bus address and not by drive
// offset. It does not go through the driver, so a test can check the contents from its own body
// without starting a kernel task.
std::vector<std::uint8_t> cells(std::uint32_t bus, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    hw::boardNor().read(bus, out.data(), length);
    return out;
}

TEST(NorIdentify, DrivesAreClippedToEachChipSize) {
    struct Case {
        std::uint32_t chip;
        std::uint32_t history;  // the last drive's size on that chip
        const char* total;
    };
    // The drives follow each other from offset 0x280000 (2.5 MiB): 16 MiB, then 6 MiB, so drive 2
    // starts at 24.5 MiB. It gets the rest of a 32 MiB chip, 7.5 MiB or 0x780000, and of a 64 MiB
    // chip, 39.5 MiB or 0x2780000. On the 128 MiB chip it ends at 97 MiB, short of the 103.5 MiB
    // that remain.
    const Case cases[] = {{32u << 20, 0x780000u, "Total flash:        32Mb"},
                          {64u << 20, 0x2780000u, "Total flash:        64Mb"},
                          {128u << 20, 0x6100000u, "Total flash:        128Mb"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path(), withChip(c.chip));
        ASSERT_TRUE(board.ok()) << board.error();
        FLFlash flash[3];
        for (unsigned d = 0; d < 3; ++d) ASSERT_EQ(identify(&flash[d], d), flOK) << d;
        EXPECT_EQ(flash[0].chipSize, 16u << 20);
        EXPECT_EQ(flash[1].chipSize, 6u << 20);
        EXPECT_EQ(flash[2].chipSize, c.history);
        EXPECT_EQ(flash[2].socket->window.size, c.history);
        // The window base is held in pages of 4 KiB, so shifting it left by 12 gives the bus
        // address. The value lies 0x1880000 above 0xF8000000, which is the 24.5 MiB taken up ahead
        // of this drive.
        EXPECT_EQ(flash[2].socket->window.baseAddress << 12, 0xF9880000u);
        EXPECT_EQ(bspGetFlashLayout(2)->size, c.history);
        EXPECT_EQ(flash[2].erasableBlockSize, 0x20000u);
        // The mask picks out bits 8 to 11, so the comparison also shows that no other flag of that
        // group is set.
        EXPECT_EQ(flash[2].flags & 0xF00u, FLFlash::kOverwriteToZero | FLFlash::kAlignmentInVars);
        const auto* vars = static_cast<M29ewMtdVars*>(flash[2].mtdVars);
        ASSERT_NE(vars, nullptr);
        EXPECT_EQ(vars->atomicWriteAlignment, 512u);
        EXPECT_EQ(vars->blockEraseLife, 100000u);
        // A value of 1 means that no unread failure text is waiting, so the first failure after
        // identification may store its own.
        EXPECT_EQ(vars->reported, 1u);
        const std::string console = board.console();
        EXPECT_NE(console.find(c.total), std::string::npos) << console;
        // The first and the last place of the heading are the same, so three identifications did
        // not print it three times.
        EXPECT_EQ(console.find("System flash"), console.rfind("System flash")) << "probed once";
    }
}

TEST(NorIdentify, UnknownChipsAndDrivesBeyondTheChipAreRefused) {
    struct Case {
        hw::NorChipIds ids;
        const char* printed;  // nullptr: no bank is printed at all
    };
    // The printed text tells which check refused the chip. A wrong manufacturer or first id word
    // ends at the ID1 message. The last row gets past that stage, so 0x01 is accepted as a
    // manufacturer, and it fails on 0x2229 in the second id word.
    const Case cases[] = {
        {{0x89, 0x227E, 0x2228, 0x2201, false}, nullptr},
        {{0x20, 0x227E, 0x2228, 0x2201, true}, "FAULTY BANK 1:-\n  INVALID MANUFACTURER / CHIP ID1"},
        {{0x89, 0x2200, 0x2228, 0x2201, true}, "FAULTY BANK 1:-\n  INVALID MANUFACTURER / CHIP ID1"},
        {{0x01, 0x227E, 0x2229, 0x2201, true}, "FAULTY BANK 1:-\n  INVALID CHIP ID2/3"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path());
        ASSERT_TRUE(board.ok());
        // The ids are changed after the board has started and before identify, so the probe for
        // drive 2 is the one that meets them.
        hw::boardNorChip().setIds(c.ids);
        FLFlash flash;
        EXPECT_EQ(identify(&flash, 2), flUnknownMedia);
        const std::string console = board.console();
        if (c.printed == nullptr) {
            // The search is case-sensitive, so both spellings are looked for: a refused chip
            // prints "BANK" in capitals.
            EXPECT_EQ(console.find("Bank"), std::string::npos) << console;
            EXPECT_EQ(console.find("BANK"), std::string::npos) << console;
        } else {
            EXPECT_NE(console.find(c.printed), std::string::npos) << console;
        }
        // The chip is back in read mode: the boot region reads as data, not as identification.
        EXPECT_EQ(hw::busRead16(flashWord(0xF8000100u)), 0x5175);  // "Qu" of the version marker
    }
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path(), withChip(64u << 20));
    flSocketOf(0);            // registration sets the size of drive 0
    startupSize = 64u << 20;  // pushes /system past the end of a 64 MiB chip
    FLFlash flash;
    // With 64 MiB given to drive 0 from offset 0x280000, drive 1 would start at 66.5 MiB, beyond
    // the 64 MiB chip. No bytes are left to clip it to, so it is refused and not given a size of
    // zero.
    EXPECT_EQ(identify(&flash, 1), flUnknownMedia);
    EXPECT_EQ(identify(&flash, 0), flOK);
    // Drive 0 still begins inside the chip and is cut at its end: 64 MiB less 2.5 MiB is 61.5 MiB,
    // or 0x3D80000.
    EXPECT_EQ(flash.chipSize, (64u << 20) - 0x280000u);
    EXPECT_EQ(flSocketOf(3), nullptr);
}

// Runs each test on drive 2 of a fresh board. Two kinds of address are in use: write, read and
// erase take offsets or block numbers within the drive, while cells and the chip's fault settings
// take bus addresses, which is why the tests add base to those.
class BoardNorFlash : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(identify(&flash, 2), flOK);
        vars = static_cast<M29ewMtdVars*>(flash.mtdVars);
        base = flash.socket->window.baseAddress << 12;
    }
    // The driver is called from a kernel task, where it can take its locks and wait for ticks. The
    // result starts at -1, so a call that did not finish cannot pass for flOK.
    FLStatus write(CardAddress at, const std::vector<std::uint8_t>& data) {
        FLStatus rc = -1;
        EXPECT_TRUE(
            board.runInTask([&] { rc = flash.write(&flash, at, data.data(), static_cast<int>(data.size()), 1); }));
        return rc;
    }
    // The status is checked here, so callers compare just the bytes. If the read fails the test is
    // marked as failed but goes on with whatever the buffer holds, which is zeros at the start.
    std::vector<std::uint8_t> read(CardAddress at, int length) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
        FLStatus rc = -1;
        EXPECT_TRUE(board.runInTask([&] { rc = flash.read(&flash, at, out.data(), length, 0); }));
        EXPECT_EQ(rc, flOK);
        return out;
    }
    // Counts in erasable blocks of 0x20000 bytes: erase(1, 2) clears the drive offsets 0x20000 to
    // 0x5FFFF.
    FLStatus erase(int first, int count) {
        FLStatus rc = -1;
        EXPECT_TRUE(board.runInTask([&] { rc = flash.erase(&flash, first, count); }, 120 * 1024));
        return rc;
    }

    // erased stays at -1 when the erase has not returned within the time allowed, so comparing it
    // with flOK or flWriteFault also catches an erase that never ended.
    struct ReadAlong {
        FLStatus erased = -1;
        int reads = 0;
        int wrongReads = 0;
    };
    // Erases one block in a task while another task reads `expected` at `at` every few ticks, until
    // the erase returns; the clock runs on until then (two minutes at most).
    ReadAlong eraseWhileReading(int block, CardAddress at, const std::vector<std::uint8_t>& expected) {
        // A task gets a single integer argument, so both tasks receive the address of this
        // structure. It lives on the stack of this function, and both must be done with it before
        // the function returns. The result and the counters are atomic because the tasks and the
        // test body share them.
        struct Ctx {
            FLFlash* flash;
            int block;
            CardAddress at;
            const std::vector<std::uint8_t>* expected;
            std::atomic<FLStatus> erased{-1};
            std::atomic<int> reads{0};
            std::atomic<int> wrongReads{0};
        } ctx{&flash, block, at, &expected};
        taskSpawn(
            "eraser", 100, 0, 10000,
            [](std::intptr_t raw) {
                auto* c = reinterpret_cast<Ctx*>(raw);
                c->erased.store(c->flash->erase(c->flash, c->block, 1));
            },
            reinterpret_cast<std::intptr_t>(&ctx));
        const TASK_ID reader = taskSpawn(
            "reader", 100, 0, 10000,
            [](std::intptr_t raw) {
                auto* c = reinterpret_cast<Ctx*>(raw);
                // The eraser stores its status after the driver has returned, so -1 means still
                // erasing. Any other value, a failure included, ends the reader.
                while (c->erased.load() == -1) {
                    // A new buffer of zeros for each round keeps the bytes of an earlier good read
                    // from hiding one that delivered nothing.
                    std::vector<std::uint8_t> got(c->expected->size());
                    c->flash->read(c->flash, c->at, got.data(), static_cast<int>(got.size()), 0);
                    if (got != *c->expected) c->wrongReads.fetch_add(1);
                    c->reads.fetch_add(1);
                    taskDelay(4);  // the chip gets to erase between reads
                }
            },
            reinterpret_cast<std::intptr_t>(&ctx));
        // At 60 ticks a second, 120 * 60 steps make the two minutes. Waiting for the result alone
        // is not enough: the reader may be in its delay of four ticks when the erase ends, and it
        // still has to wake and look at ctx once more.
        for (int i = 0; i < 120 * 60 && (ctx.erased.load() == -1 || !taskIsGone(reader)); ++i) {
            // The clock is moved a tick at a time so that both tasks get their turns. A false
            // result means the tasks did not settle after the step.
            if (!kernel::clockAdvanceSysTicks(1)) ADD_FAILURE() << "settle " << i;
        }
        return ReadAlong{ctx.erased.load(), ctx.reads.load(), ctx.wrongReads.load()};
    }

    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
    FLFlash flash;
    M29ewMtdVars* vars = nullptr;
    std::uint32_t base = 0;
};

TEST_F(BoardNorFlash, WritesGoInBufferPiecesEndingAtBufferBoundaries) {
    std::vector<std::uint8_t> data(1046);
    // Neighbouring bytes differ by 7, so swapped bytes or data shifted by one would show up in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Taking the log empties it, so the list compared below holds the pieces of this write alone.
    // Its entries count 16-bit words, half the number of bytes.
    hw::boardNorChip().takeBufferLog();
    ASSERT_EQ(write(512 - 10, data), flOK);
    // 10 bytes up to the boundary, two whole buffers, then the last 12 bytes.
    EXPECT_EQ(hw::boardNorChip().takeBufferLog(), (std::vector<std::uint32_t>{5, 256, 256, 6}));
    EXPECT_EQ(read(512 - 10, 1046), data);
    // The words just before and just after the written range must still be erased, at drive
    // offsets 500 and 1548.
    EXPECT_EQ(cells(base + 512 - 12, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(cells(base + 512 - 10 + 1046, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    // The map routine gives the same bytes, also from an odd address.
    const auto* mapped = static_cast<const std::uint8_t*>(flash.map(&flash, 512 - 9, 5));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(mapped, mapped + 5),
              std::vector<std::uint8_t>(data.begin() + 1, data.begin() + 6));
    EXPECT_TRUE(flash.socket->remapped);
}

// The chip programs a piece at once here: the driver takes it without waiting for a tick, which
// the recording task would otherwise pay for every sample it writes.
TEST_F(BoardNorFlash, APieceTheChipHasProgrammedIsTakenWithoutWaiting) {
    std::vector<std::uint8_t> data(1046, 0x5A);
    const std::uint64_t before = kernel::clockNowNs();
    ASSERT_EQ(write(512 - 10, data), flOK);
    // The clock is simulated and stands still while code runs, so exact equality is a fair test: a
    // delay of one tick for any of the four pieces would change it.
    EXPECT_EQ(kernel::clockNowNs(), before);
    EXPECT_EQ(read(512 - 10, 1046), data);
}

TEST_F(BoardNorFlash, OddWritesNeedTheUnalignedFlag) {
    // The first call has an odd address and an even length, the second an even address and an odd
    // length. Either is enough for a refusal while the flag is clear.
    EXPECT_EQ(write(1, {0x11, 0x22}), flBadParameter);
    EXPECT_EQ(write(2, {0x11, 0x22, 0x33}), flBadParameter);
    EXPECT_STREQ(vars->errorText1, "Flash Write Failed (misaligned address)!");
    EXPECT_NE(board.console().find("ERROR m29ewWrite odd-byte boundary not allowed! Length: 2, Address 0x"),
              std::string::npos);
    // The refusal comes before any programming, so even the whole words inside the requested
    // ranges stay erased.
    EXPECT_EQ(cells(base, 6), std::vector<std::uint8_t>(6, 0xFF));
    flash.flags |= FLFlash::kUnalignedWrites;
    ASSERT_EQ(write(3, {0x00, 0x11, 0x22}), flOK);  // odd start and odd end, merged with the flash
    ASSERT_EQ(write(1, {0x0A}), flOK);
    // The three bytes at offset 3 fill the upper half of the word at 2 and the whole word at 4.
    // The single byte at 1 shares its word with byte 0. Bytes 0 and 2 keep their 0xFF because the
    // merge puts the present contents in the half that was not given.
    EXPECT_EQ(read(0, 8), (std::vector<std::uint8_t>{0xFF, 0x0A, 0xFF, 0x00, 0x11, 0x22, 0xFF, 0xFF}));
}

TEST_F(BoardNorFlash, ChipErrorsGiveTheWriteFaultAndKeepTheFirstText) {
    // Bit 0 of the word is 1 after an erase and has to become 0 for the data 0x12, 0x34. The stuck
    // bit refuses just that change, so the chip reports a program error.
    hw::boardNorChip().setStuckBits(base + 0x100, 0x0001);
    EXPECT_EQ(write(0x100, {0x12, 0x34}), flWriteFault);
    EXPECT_STREQ(vars->errorText1, "Flash Write Failed (flash chip error)!");
    EXPECT_EQ(vars->errorText2[0], '\0');
    // A failure sets reported to 0: a text is waiting to be fetched. While it is 0, later failures
    // leave errorText1 alone.
    EXPECT_EQ(vars->reported, 0u);
    EXPECT_NE(board.console().find("ERROR m29ewWrite to 0x"), std::string::npos);
    // Programming a 1 over a 0 is an error of the chip too; the first text stays.
    ASSERT_EQ(write(0x200, {0x00, 0x00}), flOK);
    EXPECT_EQ(write(0x200, {0xFF, 0xFF}), flWriteFault);
    EXPECT_STREQ(vars->errorText1, "Flash Write Failed (flash chip error)!");
    // Once the user has fetched the texts the next failure is kept.
    vars->reported = 1;
    EXPECT_EQ(write(1, {0x00, 0x00}), flBadParameter);
    EXPECT_STREQ(vars->errorText1, "Flash Write Failed (misaligned address)!");
    // Without verification a chip error is not reported, and the chip is usable afterwards.
    flash.flags |= FLFlash::kNoVerify;
    EXPECT_EQ(write(0x300, {0x00, 0x00}), flOK);
    // This asks for bit 0 to go from 0 back to 1, which programming cannot do, as only an erase
    // sets bits. The call still gives flOK because the result is not verified, and the read below
    // finds 0x00, 0x00 unchanged.
    EXPECT_EQ(write(0x300, {0x00, 0x01}), flOK);
    flash.flags &= ~FLFlash::kNoVerify;
    EXPECT_EQ(read(0x300, 2), (std::vector<std::uint8_t>{0x00, 0x00}));
}

TEST_F(BoardNorFlash, EraseCountsWearAndFailsOnABadSector) {
    ASSERT_EQ(write(0x20000, {0x00, 0x00}), flOK);
    // The console is emptied so that it can be compared as a whole: the erase prints one dot for
    // each block and nothing else.
    board.clearConsole();
    ASSERT_EQ(erase(1, 2), flOK);
    EXPECT_EQ(board.console(), "..");
    EXPECT_EQ(read(0x20000, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(hw::boardNor().eraseCount(base + 0x20000), 1u);
    EXPECT_EQ(hw::boardNor().eraseCount(base + 0x40000), 1u);
    EXPECT_EQ(hw::boardNor().eraseCount(base), 0u);
    // Offset 0x60000 is the start of block 3. The chip reports this failure itself, yet the stored
    // text is the one that speaks of a timeout; the console line carries the details.
    hw::boardNor().setBadSector(base + 0x60000, true);
    EXPECT_EQ(erase(3, 1), flWriteFault);
    EXPECT_STREQ(vars->errorText1, "Flash Erase Failed (timeout)");
    EXPECT_NE(board.console().find("ERROR m29ewErase sector at 0x"), std::string::npos);
    EXPECT_EQ(erase(-1, 1), flBadParameter);
    // Valid blocks run from 0 to chipSize / 0x20000 - 1, so this is the first block past the end.
    EXPECT_EQ(erase(static_cast<int>(flash.chipSize / 0x20000), 1), flBadParameter);
    flash.socket->writeProtected = true;
    EXPECT_EQ(erase(1, 1), flWriteProtect);
    flash.socket->writeProtected = false;
    ASSERT_EQ(erase(1, 1), flOK);  // the chip and both locks are free again
}

TEST_F(BoardNorFlash, AHungEraseTimesOutAfterFifteenSeconds) {
    hw::boardNorChip().setEraseHangs(true);
    const std::uint64_t before = kernel::clockNowNs();
    EXPECT_EQ(erase(0, 1), flWriteFault);
    const std::uint64_t took = kernel::clockNowNs() - before;
    // The limit is 15 s of simulated time and must be exceeded by at least a millisecond before
    // the driver gives up. The factor turns milliseconds into nanoseconds, and the upper bound
    // leaves one second for the driver to notice.
    EXPECT_GE(took, 15001ull * 1000000ull);
    EXPECT_LT(took, 16000ull * 1000000ull);
    EXPECT_NE(board.console().find("timed out"), std::string::npos);
}

TEST_F(BoardNorFlash, ReadsSuspendAnEraseWhoseLimitExcludesTheSuspendedTime) {
    const std::vector<std::uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(write(0x40000, data), flOK);
    // The chip needs 14 s of erasing; readers keep it suspended most of the time for much longer.
    hw::boardNorChip().setEraseTimeNs(14'000'000'000ull);
    const std::uint64_t before = kernel::clockNowNs();
    // The block being erased is 0 and the reads go to block 2. A NOR chip gives array data from
    // other sectors during a suspend, but not from the one whose erase is suspended.
    const ReadAlong run = eraseWhileReading(0, 0x40000, data);
    EXPECT_EQ(run.erased, flOK) << board.console();
    EXPECT_GT(kernel::clockNowNs() - before, 16'000'000'000ull);  // well past the limit in wall time
    EXPECT_GT(run.reads, 100);
    EXPECT_EQ(run.wrongReads, 0);
    EXPECT_FALSE(hw::boardNorChip().eraseInProgress());
    EXPECT_EQ(cells(base, 4), std::vector<std::uint8_t>(4, 0xFF));
}

// A reader must reset the chip to read once an erase has failed; the failure is the erase's all
// the same, not a sector that reads as erased.
TEST_F(BoardNorFlash, AFailedEraseAReaderCameUponStillFails) {
    const std::vector<std::uint8_t> data = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(write(0x40000, data), flOK);
    // Without programmed bytes in block 0 a failed erase and a successful one would look alike,
    // since the sector would read 0xFF either way.
    ASSERT_EQ(write(0x100, {0x00, 0x00}), flOK);  // in the sector that will not erase
    hw::boardNor().setBadSector(base, true);
    board.clearConsole();
    const ReadAlong run = eraseWhileReading(0, 0x40000, data);
    EXPECT_EQ(run.erased, flWriteFault) << board.console();
    // At least one read must have taken place, or the test would not have covered a reader meeting
    // the failed erase.
    EXPECT_GT(run.reads, 0);
    EXPECT_EQ(run.wrongReads, 0);
    EXPECT_NE(board.console().find("ERROR m29ewErase sector at 0x"), std::string::npos) << board.console();
    EXPECT_NE(board.console().find("failed. newStat"), std::string::npos) << board.console();
    EXPECT_STREQ(vars->errorText1, "Flash Erase Failed (timeout)");
    EXPECT_EQ(cells(base + 0x100, 2), (std::vector<std::uint8_t>{0x00, 0x00})) << "not erased";
    // The chip is usable again, and the next erase starts with no failure left over.
    hw::boardNor().setBadSector(base, false);
    EXPECT_EQ(eraseWhileReading(0, 0x40000, data).erased, flOK);
}

TEST_F(BoardNorFlash, ABusyTimerStillReturnsTheSuspendLock) {
    // Timer 2 cannot be armed: the pacing lock is given back at once, so every read suspends.
    ASSERT_EQ(sysQuillmereTimerPoolAttach(
                  QUILLMERE_TIMER_FLASH, 1000, [](std::uint16_t) {}, 1, 0),
              0);
    // The erase must outlast the five rounds. Each takes less than 0.2 s for the read and 10
    // ticks, about 0.17 s, for the eraser, so together they stay below 2 s of the 5 s.
    hw::boardNorChip().setEraseTimeNs(5'000'000'000ull);
    taskSpawn(
        "eraser", 100, 0, 10000,
        [](std::intptr_t raw) {
            auto* f = reinterpret_cast<FLFlash*>(raw);
            f->erase(f, 0, 1);
        },
        reinterpret_cast<std::intptr_t>(&flash));
    kernel::clockAdvanceSysTicks(1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(hw::boardNorChip().eraseInProgress());
        const std::uint64_t before = kernel::clockNowNs();
        read(0x40000, 2);
        EXPECT_LT(kernel::clockNowNs() - before, 200'000'000ull) << "read " << i;
        // The read leaves the erase suspended when it returns. Resuming is the eraser's part, and
        // it needs clock ticks to get there.
        EXPECT_TRUE(hw::boardNorChip().eraseSuspended());
        kernel::clockAdvanceSysTicks(10);  // the eraser resumes
    }
}

TEST_F(BoardNorFlash, APowerCutDuringAWriteLeavesTheLocksFree) {
    bool cut = false;
    {
        // The cut happens at the third programming step, so two words, bytes 1 to 4, reach the
        // flash and the third does not. The inner scope ends the cut before the checks use the
        // chip again.
        testsupport::power_cut::CutAt power(3);
        ASSERT_TRUE(board.runInTask([&] {
            const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            // The exception is caught inside the task function so that it does not leave the task.
            // By then it has unwound the driver's write, and the later read can finish only if the
            // locks were given back on that way out.
            try {
                flash.write(&flash, 0x80, data, 8, 1);
            } catch (const hw::PowerCut&) {
                cut = true;
            }
        }));
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(cells(base + 0x80, 6), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF, 0xFF}));
    hw::busWrite16(flashWord(base), hw::regs::nor::kReadReset);  // what a restart does to the chip
    EXPECT_EQ(read(0x80, 2), (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace

namespace {

using RawRegionTest = BoardNorFlash;

TEST_F(RawRegionTest, FailedAndStuckErasesFreeBothLocks) {
    // The message needs all 36 bytes: 26 characters up to the address, 8 hex digits, the newline
    // and the terminating zero.
    char message[36] = {};
    hw::boardNor().setBadSector(FLASH_RESERVED_BASE + 0x20000, true);
    int rc = 0;
    // The range covers two sectors. The first erases and the second is the bad one, so the message
    // names F81A0000, the sector that failed, and not the start of the range.
    ASSERT_TRUE(board.runInTask([&] { rc = m29ewSimpleEraseRomRange(FLASH_RESERVED_BASE, 0x40000, message); }));
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(message, "FAILED ROM REGION ERASE @ F81A0000\n");
    hw::boardNor().setBadSector(FLASH_RESERVED_BASE + 0x20000, false);
    hw::boardNorChip().setEraseHangs(true);
    const std::uint64_t before = kernel::clockNowNs();
    ASSERT_TRUE(board.runInTask([&] { rc = m29ewSimpleEraseRomRange(FLASH_RESERVED_BASE, 2, message); }, 30 * 1024));
    EXPECT_EQ(rc, -1);
    EXPECT_LT(kernel::clockNowNs() - before, 16'000'000'000ull);
    hw::boardNorChip().setEraseHangs(false);
    hw::busWrite16(flashWord(FLASH_RESERVED_BASE), hw::regs::nor::kReadReset);
    // Both locks are free: the driver erases and writes again.
    ASSERT_EQ(erase(0, 1), flOK);
    ASSERT_EQ(write(0, {1, 2}), flOK);
}

TEST_F(RawRegionTest, BufferWritesStayInsideOneSixtyFourByteBuffer) {
    const std::vector<std::uint8_t> data(64, 0x5A);
    struct Case {
        std::uint32_t at;
        std::uint32_t length;
        int rc;
    };
    // The first row fills the buffer from 0x40 to 0x7F and the second runs from 0x82 to the last
    // byte of its buffer, 0xBF. From 0xC2, 64 bytes would cross 0x100. Lengths of 65 and 0 are
    // refused, and the last row has a legal length but is refused for its place just below
    // FLASH_BOOT_BASE.
    const Case cases[] = {{FLASH_RESERVED_BASE + 0x40, 64, 0},  {FLASH_RESERVED_BASE + 0x82, 62, 0},
                          {FLASH_RESERVED_BASE + 0xC2, 64, -1}, {FLASH_RESERVED_BASE + 0x100, 65, -1},
                          {FLASH_RESERVED_BASE + 0x140, 0, -1}, {FLASH_BOOT_BASE - 64, 64, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        int rc = 99;
        ASSERT_TRUE(
            board.runInTask([&] { rc = m29ewSimpleWriteSingleRomBuffer(c.at, data.data(), c.length, nullptr); }));
        EXPECT_EQ(rc, c.rc);
    }
    EXPECT_EQ(cells(FLASH_RESERVED_BASE + 0x40, 64), data);
    EXPECT_EQ(cells(FLASH_RESERVED_BASE + 0xC2, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(RawRegionTest, ARawWriteAlongsideADriveEraseCompletes) {
    hw::boardNorChip().setEraseTimeNs(3'000'000'000ull);
    std::atomic<FLStatus> erased{-1};
    struct Ctx {
        FLFlash* flash;
        std::atomic<FLStatus>* erased;
    } ctx{&flash, &erased};
    taskSpawn(
        "eraser", 100, 0, 10000,
        [](std::intptr_t raw) {
            auto* c = reinterpret_cast<Ctx*>(raw);
            c->erased->store(c->flash->erase(c->flash, 0, 1));
        },
        reinterpret_cast<std::intptr_t>(&ctx));
    // A few ticks let the eraser get its command to the chip; the assertion below makes sure that
    // the writes really meet a running erase.
    kernel::clockAdvanceSysTicks(3);
    ASSERT_TRUE(hw::boardNorChip().eraseInProgress());
    const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<std::uint8_t> block(64, 0x3C);
    int rc1 = 99, rc2 = 99;
    ASSERT_TRUE(board.runInTask([&] {
        rc1 = m29ewSimpleWrite(FLASH_RESERVED_BASE + 0x400, mac, 6, nullptr);
        rc2 = m29ewSimpleWriteSingleRomBuffer(FLASH_RESERVED_BASE + 0x440, block.data(), 64, nullptr);
    }));
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_TRUE(hw::boardNorChip().eraseInProgress()) << "the writes did not wait for the erase";
    EXPECT_EQ(cells(FLASH_RESERVED_BASE + 0x400, 6), std::vector<std::uint8_t>(mac, mac + 6));
    EXPECT_EQ(cells(FLASH_RESERVED_BASE + 0x440, 64), block);
    // Up to 600 ticks, ten seconds, are allowed for an erase of three. The test must wait here in
    // any case, as the eraser still uses ctx and erased on this stack.
    for (int i = 0; i < 600 && erased.load() == -1; ++i) kernel::clockAdvanceSysTicks(1);
    EXPECT_EQ(erased.load(), flOK);
}

}  // namespace
