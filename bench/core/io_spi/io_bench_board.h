#pragma once
// The I/O system the I/O benchmarks run on: a board of 16 slots (with the board.toml sections
// given), the scheduler on its tick, the I/O task's messages, the primary role after a few cycles,
// and the parameter mirror alone, no storage behind it.
#include <memory>
#include <string>

#include "board/fpga_int.h"
#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/ticks.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_task.h"
#include "io_spi/qio_module.h"
#include "kernel/clock.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

class IoBenchBoard {
public:
    explicit IoBenchBoard(const std::string& slots = "") {
        testboard::Options options;
        options.boardToml = "[backplane]\nsize = 16\n" + slots;
        board_ = std::make_unique<testboard::TestBoard>(dir_.path(), options);
        sysFpgaIntInit();
        sysQuillmereRedundantInit();
        SysQuillmereRedundantSetA_PRIMARY(1);
        board_->runInTask([] {
            sysQuillmereSpiMessageSchedulerInit(128);
            sysQuillmereFpgaRTCPtiInit(1024);
        });
        QioQ5100Module::resetForTest();
        qioDataAreasReset();
        initIoMessageScheduler();
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        kernel::clockAdvanceTicks1024(128 * 8);
        if (g_ParameterDBSem == nullptr) create_ParameterDBSem();
        s_cold_start.store(1);
    }
    ~IoBenchBoard() {
        s_cold_start.store(0);
        QioQ5100Module::resetForTest();
    }
    IoBenchBoard(const IoBenchBoard&) = delete;
    IoBenchBoard& operator=(const IoBenchBoard&) = delete;

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};
