// Power cuts while a batch starts and stops: after a cut at any durable write of either step and
// the next start-up, the batch is inactive or active as before or after the step, and an active
// batch is always timed from its own start, never from the batch before it.
#include <cmath>
#include <vector>

#include "batch/batch.h"
#include "blockgen/batch.h"
#include "dbstart/db_startup.h"
#include "dbstart_fixture.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "testsupport/power_cut.h"

namespace dbstart_test {
namespace {

namespace power_cut = testsupport::power_cut;

struct BatchTimes {
    u8 active = 0;
    i32 secs = 0, seg = 0;
    bool operator==(const BatchTimes&) const = default;
};

constexpr i32 kPreviousSecs = -5, kPreviousSeg = 77;

u8* batch_ram() { return exe_get_RAM_data(make_block_key(batch_CLASS_ID, 0)); }
u8* batch_nv() { return exe_get_nv_data(make_block_key(batch_CLASS_ID, 0)); }
batch_nv_t& nv() { return *reinterpret_cast<batch_nv_t*>(batch_nv()); }
batch_ram_t& ram() { return *reinterpret_cast<batch_ram_t*>(batch_ram()); }

BatchTimes times() { return {nv().nv_active, nv().start_time_secs, nv().start_time_seg}; }

void cycle() { batch_execute(0, batch_ram(), batch_nv(), nullptr, 0); }

class BatchPowerCut : public DbStartTest {
protected:
    // A unit whose batch 1 ran before (Start/Stop mode, its times stored) and is now inactive.
    void unit_with_a_past_batch() {
        configured_unit();
        start_up();
        in_task([] {
            nvol_write_uint8_m(1, &nv().mode, 0);
            nvol_write_int32_m(kPreviousSecs, reinterpret_cast<u8*>(&nv().start_time_secs), 0);
            nvol_write_int32_m(kPreviousSeg, reinterpret_cast<u8*>(&nv().start_time_seg), 0);
            nvol_write_time32_m(123456, reinterpret_cast<u8*>(&nv().duration), 0);
            nvol_write_uint8_m(0, &nv().nv_active, 0);
        });
        power_cycle();
    }
};

TEST_F(BatchPowerCut, StartAndStopNeverLeaveABatchTimedFromThePreviousOne) {
    unit_with_a_past_batch();
    save_state();
    batch_block::set_history_ready([] { return true; });
    std::vector<BatchTimes> model(3);
    bool modelled = false;
    const auto operation = [&] {
        nvol_database_startup_operations();
        batch_execute(0x41, batch_ram(), batch_nv(), nullptr, 0);
        if (!modelled) model[0] = times();
        power_cut::step(1);
        ram().start_request = 1;
        cycle();
        if (!modelled) model[1] = times();
        power_cut::step(2);
        ram().stop_request = 1;
        cycle();
        if (!modelled) model[2] = times();
        modelled = true;
    };
    power_cut::Scenario s = saved_state_scenario("batch_start_stop", operation, 40);
    s.check = [&](const power_cut::Cut& cut) {
        ASSERT_TRUE(modelled);
        power_cycle();
        start_up();
        const BatchTimes now = times();
        const std::size_t after = static_cast<std::size_t>(cut.step);
        const std::size_t before = after == 0 ? 0 : after - 1;
        EXPECT_TRUE(now.active == model[before].active || now.active == model[after].active)
            << "step " << after << ": active " << int{now.active};
        if (now.active != 0) {
            EXPECT_EQ(now.secs, model[1].secs) << "an active batch is timed from its own start";
            EXPECT_EQ(now.seg, model[1].seg);
        }
        EXPECT_TRUE(database_consistent());
    };
    power_cut::run(s);
    batch_block::set_history_ready(nullptr);
    ASSERT_EQ(model[0].active, 0);
    ASSERT_EQ(model[1].active, 1);
    EXPECT_NE(model[1].secs, kPreviousSecs);
    EXPECT_EQ(model[2].active, 0);
}

}  // namespace
}  // namespace dbstart_test
