// Modules named in board.toml are found by their slots' ident messages on the running schedule,
// and a module taken out of the file is missing at the next start.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "board/fpga_int.h"
#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/spi_sender.h"
#include "board/ticks.h"
#include "io_spi/backplane_messages.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

struct Found {
    std::uint8_t ident = 0;
    std::uint8_t version = 0;
};

// Starts a board on dir with this board.toml, reads every slot's ident for a number of 125 ms
// cycles and returns what each slot's ident message accepted.
std::array<Found, 16> detect(const std::string& dir, const std::string& toml, int cycles, int* backplaneSize) {
    std::array<Found, 16> found{};
    testboard::Options options;
    options.boardToml = toml;
    testboard::TestBoard board(dir, options);
    EXPECT_TRUE(board.ok()) << board.error();
    if (!board.ok()) return found;
    EXPECT_EQ(sysFpgaIntInit(), 0);
    sysQuillmereRedundantInit();
    int rc = -1;
    EXPECT_TRUE(board.runInTask([&] {
        sysQuillmereSpiMessageSchedulerInit(128);
        rc = sysQuillmereFpgaRTCPtiInit(1024);
    }));
    EXPECT_EQ(rc, 0);
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr) return found;
    *backplaneSize = sysQuillmereSpiGetMaxNumberOfModules();
    std::array<std::unique_ptr<IdentSpiScheduledMessage>, 16> idents;
    NullSpiScheduledMessage null;
    for (int m = 0; m < *backplaneSize; ++m) {
        idents[static_cast<std::size_t>(m)] = std::make_unique<IdentSpiScheduledMessage>(m);
        idents[static_cast<std::size_t>(m)]->setStartDelay(70);
        s->scheduleMessageAtSubslot(64 + 4 * static_cast<unsigned>(m), 0, idents[static_cast<std::size_t>(m)].get());
    }
    s->scheduleMessageAtEnd(127, &null);
    kernel::clockAdvanceTicks1024(128 * static_cast<std::uint64_t>(cycles));
    for (int m = 0; m < *backplaneSize; ++m) {
        found[static_cast<std::size_t>(m)] = {idents[static_cast<std::size_t>(m)]->getIdent(),
                                              idents[static_cast<std::size_t>(m)]->getVersion()};
    }
    EXPECT_EQ(board.resets(), 0);  // no overrun, no backplane error
    boardDriversResetForTest();
    return found;
}

TEST(ModuleDetection, BoardTomlModulesAreFoundAndARemovedOneIsMissingNextStart) {
    testsupport::TempDir dir;
    const std::string withModules =
        "[backplane]\nsize = 4\n[slot_0]\nident = 8\nversion = 200\n[slot_2]\nident = 64\nversion = 201\n";
    int size = 0;
    // Three reads accept a module: after two cycles nothing yet, after three both.
    std::array<Found, 16> found = detect(dir.path(), withModules, 2, &size);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(found[0].ident, 0);
    found = detect(dir.path(), withModules, 3, &size);
    EXPECT_EQ(found[0].ident, 8);
    EXPECT_EQ(found[0].version, 200);
    EXPECT_EQ(found[1].ident, 0);
    EXPECT_EQ(found[2].ident, 64);
    EXPECT_EQ(found[2].version, 201);
    EXPECT_EQ(found[3].ident, 0);

    // Slot 2's module taken out of the file: the next start finds slot 0 only.
    const std::string without = "[backplane]\nsize = 4\n[slot_0]\nident = 8\nversion = 200\n";
    found = detect(dir.path(), without, 13, &size);
    EXPECT_EQ(found[0].ident, 8);
    EXPECT_EQ(found[2].ident, 0);
    EXPECT_EQ(found[2].version, 0);
}

}  // namespace
