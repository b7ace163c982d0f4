#pragma once
// A board with a backplane of the given board.toml and the I/O system on it. The scheduler is
// created but its tick is started only on request, so tests can run the callbacks inline and see
// each cycle's state.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/fpga_int.h"
#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/ticks.h"
#include "io_spi/io_task.h"
#include "io_spi/qio_module.h"
#include "kernel/clock.h"
#include "systime/system_ticks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

// The I/O system the tests drive.
inline constexpr const QioSystem* kSys = &Q5810IOSystem_16w;

namespace iotest {

inline std::string backplane(int size) { return "[backplane]\nsize = " + std::to_string(size) + "\n"; }

// Spawns the I/O task and runs the board until the task has loaded the clock, which it does as the
// clock chip's second turns over (on the test board, a second in); its cycles count from there.
inline bool startIoTask() {
    g_system_time_init.store(1);
    if (initIoMessageScheduler() != 0) return false;
    for (int step = 0; step < 128 && g_system_time_init.load() != 0; ++step) {
        if (!kernel::clockAdvanceTicks1024(16)) return false;
    }
    return g_system_time_init.load() == 0;
}

// One whole cycle run inline: the 62.5 ms half, then the 125 ms half.
inline void cycle() {
    QioQ5100Module::callback62_5mS();
    QioQ5100Module::callback125mS();
}

class IoSystemTest : public ::testing::Test {
protected:
    void TearDown() override {
        QioQ5100Module::resetForTest();
        board.reset();
    }

    // Builds the board; tick starts the scheduler on the FPGA tick.
    void startBoard(const std::string& toml, bool tick = false) {
        testboard::Options options;
        options.boardToml = toml;
        board = std::make_unique<testboard::TestBoard>(dir.path(), options);
        ASSERT_TRUE(board->ok()) << board->error();
        ASSERT_EQ(sysFpgaIntInit(), 0);
        sysQuillmereRedundantInit();
        SysQuillmereRedundantSetA_PRIMARY(1);
        int rc = 0;
        ASSERT_TRUE(board->runInTask([&] {
            sysQuillmereSpiMessageSchedulerInit(128);
            if (tick) rc = sysQuillmereFpgaRTCPtiInit(1024);
        }));
        ASSERT_EQ(rc, 0);
        ASSERT_NE(sysQuillmereSpiMessageScheduler, nullptr);
        QioQ5100Module::resetForTest();
    }

    // The I/O system on a backplane of size slots, without the tick: callbacks run inline.
    void startIoSystem(int size) {
        startBoard(backplane(size));
        QioQ5100Module::initialise();
    }

    testsupport::TempDir dir;
    std::unique_ptr<testboard::TestBoard> board;
};

}  // namespace iotest
