#include "startup/service_wiring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "../../io_spi/io_system_fixture.h"
#include "blockgen/qv_group.h"
#include "blockgen/qv_instrument.h"
#include "engine/engine_cycle.h"
#include "exchange/exchange.h"
#include "group/group.h"
#include "history/fb_dre.h"
#include "instrument/instrument_hooks.h"
#include "instrument/io_fitting.h"
#include "io_spi/io_task.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "model/descriptors.h"
#include "model/instances.h"
#include "queues/queue_set.h"
#include "startup/app_start.h"
#include "startup/recording_block.h"

namespace {

// The instrument block reports the diagnostics mode the start-up found (its key file).
TEST(ServiceWiring, InstrumentSeesTheDiagnosticsModeOfTheStartUp) {
    install_services();
    ASSERT_NE(instrument_hooks().diagnostics_mode, nullptr);
    for (u8 mode : {1, 0}) {
        c_in_diagnostics_mode.store(mode);
        EXPECT_EQ(instrument_hooks().diagnostics_mode(), mode == 1);
    }
}

// The Modbus Master keeps no parameter written in operation in the EEPROM outside the runtime
// table and the safe list: its 232 instances would flood the console at every start.
TEST(ServiceWiring, TheModbusMasterPassesTheStartUpStorageCheck) {
    install_services();
    testing::internal::CaptureStdout();
    invalid_nvol_parameter_storage();
    const std::string warnings = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warnings.find("WARNING: 0xf7"), std::string::npos) << warnings.substr(0, 2000);
}

// No class of the instrument keeps a parameter written in operation in the EEPROM without a runtime
// slot or a place on the safe list: the start-up check finds nothing.
TEST(ServiceWiring, EveryClassPassesTheStartUpStorageCheck) {
    install_services();
    testing::internal::CaptureStdout();
    const bool found = invalid_nvol_parameter_storage();
    const std::string warnings = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(found);
    EXPECT_EQ(warnings, "");
}

// A history volume that only answers its size: free blocks are what the test sets.
class SizedVolume : public ios::Driver {
public:
    static constexpr u32 kBlockSize = 128 * 1024;
    u32 freeBlocks = 0;

    int open(const std::string& path, int, int) override { return path.empty() ? 0 : refuse(); }
    int ioctl(int, int function, std::intptr_t arg) override {
        if (function != ios::kFioStatfsGet) return refuse();
        *reinterpret_cast<ios::FsStat*>(arg) = {kBlockSize, 746, freeBlocks};
        return 0;
    }
    int close(int) override { return 0; }
    long read(int, char*, std::size_t) override { return refuse(); }
    long write(int, const char*, std::size_t) override { return refuse(); }
    long lseek(int, long, int) override { return refuse(); }
    int openDir(const std::string&) override { return refuse(); }
    int readDir(int, std::string*) override { return refuse(); }
    int closeDir(int) override { return refuse(); }
    int unlink(const std::string&) override { return refuse(); }
    int rename(const std::string&, const std::string&) override { return refuse(); }
    int mkdir(const std::string&) override { return refuse(); }
    int rmdir(const std::string&) override { return refuse(); }
    int stat(const std::string&, ios::FileStat*) override { return refuse(); }

private:
    static int refuse() {
        errno = ENOSYS;
        return -1;
    }
};

// Every group shows the history flash region's size and the free space of the volume on it.
TEST(ServiceWiring, GroupsShowTheHistoryDrivesSizeAndFreeSpace) {
    install_services();
    auto ram = std::make_unique<qv_group_ram_t>();
    auto nv = std::make_unique<qv_group_nv_t>();
    const auto figures = [&] {
        groupUpdateFlashFigures(reinterpret_cast<u8*>(ram.get()), reinterpret_cast<u8*>(nv.get()));
        return std::pair<f32, f32>{ram->flash_size, ram->flash_free};
    };
    ios::iosReset();
    EXPECT_EQ(figures(), (std::pair<f32, f32>{97.0f, 0.0f})) << "no volume: nothing free";
    auto volume = std::make_shared<SizedVolume>();
    ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
    volume->freeBlocks = 81;  // 10.125 MB
    EXPECT_EQ(figures(), (std::pair<f32, f32>{97.0f, 9.0f}));
    volume->freeBlocks = 700;  // 87.5 MB
    EXPECT_EQ(figures(), (std::pair<f32, f32>{97.0f, 86.0f}));
    ios::iosReset();

    // The whole drive lasts this many days at the rate of the recording groups.
    auto* group1 = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, 0)));
    ASSERT_NE(group1, nullptr);
    group1->enable = 1;
    group1->interval_a = 6;  // 10 s
    group1->point[0] = 0x2101;
    figures();
    const f64 days = 1048576.0 / (1.005 * (5 + 1 + 2) / 10.0) / 86400.0 * 97.0;
    EXPECT_NEAR(static_cast<f32>(ram->flash_duration), days, days * 1e-5);
    *group1 = qv_group_nv_t{};
}

// A group records only onto the history drive: without one its Status reads Not Recording, though
// the recording engine has it enabled. A suite of its own: the recording block it creates stays for
// the rest of the process.
TEST(GroupRecordingStatus, WithoutAHistoryDriveAGroupNeverReadsEnabled) {
    initialise_x();
    ASSERT_EQ(create_queues(), 0);
    install_services();
    ios::iosReset();
    auto* nv = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, 0)));
    auto* ram = reinterpret_cast<qv_group_ram_t*>(exe_get_RAM_data(make_block_key(qv_group_CLASS_ID, 0)));
    ASSERT_NE(nv, nullptr);
    ASSERT_NE(ram, nullptr);
    nv->enable = 1;
    create_recording_block();
    C_inter_dre_recreate(g_pDreFB);
    C_inter_dre_update(g_pDreFB);
    ASSERT_EQ(C_inter_dre_status(g_pDreFB, 0), 3) << "the engine has the group Enabled";
    qv_group_execute(0, reinterpret_cast<u8*>(ram), reinterpret_cast<u8*>(nv), nullptr, 0);
    EXPECT_EQ(ram->status, 0) << "Not Recording";
    *nv = qv_group_nv_t{};
}

// The instrument's figures of the backplane come from the I/O system running on it: its size, the
// module fitted in each slot and its firmware version; an AI8 found there can be calibrated.
class WiredInstrument : public iotest::IoSystemTest {};

TEST_F(WiredInstrument, ShowsTheBackplaneAndCalibratesTheAi8FittedThere) {
    startBoard(iotest::backplane(4) + "[slot_1]\nident = 71\nversion = 203\n", true);  // AI8-MA 2.03
    ASSERT_TRUE(iotest::startIoTask());
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 8));
    install_services();

    auto ram = std::make_unique<qv_instrument_ram_t>();
    auto nv = std::make_unique<qv_instrument_nv_t>();
    u8* r = reinterpret_cast<u8*>(ram.get());
    u8* n = reinterpret_cast<u8*>(nv.get());
    qv_instrument_execute(FBLOCK_MODE_START | FBLOCK_MODE_CONFIG, r, n, nullptr, 0);
    EXPECT_EQ(ram->base_size, 4);
    EXPECT_EQ(ram->module_fitted[1], IO_AI8_MA);
    EXPECT_EQ(nv->mod_expected[1], IO_AI8_MA) << "adopted into the empty slot";
    EXPECT_EQ(ram->module_fitted[0], IO_NOT_FITTED);
    EXPECT_EQ(static_cast<i16>(ram->mod_software_version[1]), 203);

    ram->cal_mod[1] = 1;
    ram->cal_command = 0;
    testing::internal::CaptureStdout();
    EXPECT_NE(qv_instrument_Effects(615, r, n, 0, 0), EFFECT_REFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mod 2 Cmd = 0\n");
}

}  // namespace
