// Virtual channels 1 to 64 are the submodules of PROFINET slots 17 to 20: a controller reads each
// one's PV with its provider status, and an alarm of the channel becomes a process alarm. An alarm
// of an I/O channel becomes a process alarm of its module's submodule.
#include "startup/profinet_wiring.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "alarm/channel_alarm.h"
#include "base/be.h"
#include "blockgen/virtualchan.h"
#include "model/instances.h"
#include "testsupport/profinet_kit.h"

namespace {

virtualchan_nv_t* channelNv(u8 n) {
    return reinterpret_cast<virtualchan_nv_t*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, n)));
}

ALM_RAM_DATA_T* alarmRam(u8 n, u8 alarm) {
    u8* ram = exe_get_RAM_data(make_block_key(virtualchan_CLASS_ID, n));
    return reinterpret_cast<ALM_RAM_DATA_T*>(ram + ALM_RAM_OFFSET_VIRTUAL + alarm * ALM_RECORD_BYTES);
}

// Alarm 0 or 1 of point `point` of the module in backplane slot 0..15.
ALM_RAM_DATA_T* ioAlarmRam(u8 slot, u8 point, u8 alarm) {
    u8* ram = exe_get_RAM_data(make_block_key(static_cast<u8>(ALM_CLASS_IO_FIRST + slot), point));
    return reinterpret_cast<ALM_RAM_DATA_T*>(ram + ALM_RAM_OFFSET_IO + alarm * ALM_RECORD_BYTES);
}

std::vector<u8> floatBytes(f32 v) {
    std::vector<u8> b(4);
    store_be(b.data(), std::bit_cast<u32>(v));
    return b;
}

class ProfinetVirtualChannels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pn_kit::install(profinet_channel_hooks));
        ASSERT_TRUE(pn_kit::startDevice());
        ASSERT_NE(pn_kit::openAr(), 0u);
        ASSERT_TRUE(pn_kit::cycle(2));
    }
    void TearDown() override {
        for (u8 n : kTouched) {
            *channelNv(n) = virtualchan_nv_t{};
            for (u8 a = 0; a < 2; ++a) alarmRam(n, a)->active = 0;
        }
        pn_kit::uninstall();
    }
    static constexpr u8 kTouched[] = {0, 17, 33, 63};
};

TEST_F(ProfinetVirtualChannels, ValueAndProviderStatusReachTheirSubmodules) {
    struct Case {
        u8 channel;  // 0-based
        f32 value;
        u8 status;
        u16 slot, subslot;
        u8 iops;
    } const cases[] = {
        {0, 12.5f, 0, 17, 1, DUA_IOPS_GOOD},
        {17, -3.25f, 9, 18, 2, 0},  // No Data: bad provider
        {63, 1000.0f, 0, 20, 16, DUA_IOPS_GOOD},
    };
    for (const Case& c : cases) {
        channelNv(c.channel)->pv = c.value;
        channelNv(c.channel)->pv_status = c.status;
    }
    ASSERT_TRUE(pn_kit::cycle(8));
    for (const Case& c : cases) {
        std::vector<u8> data;
        u8 iops = 0xFF;
        ASSERT_TRUE(pnd_ctrl::read_input(c.slot, c.subslot, &data, &iops)) << int(c.channel);
        EXPECT_EQ(data, floatBytes(c.value)) << int(c.channel);
        EXPECT_EQ(iops, c.iops) << int(c.channel);
    }
}

TEST_F(ProfinetVirtualChannels, AnActiveAlarmOfTheChannelIsAProcessAlarmOfItsSubmodule) {
    alarmRam(33, 1)->active = 1;  // channel 34's second alarm
    ASSERT_TRUE(pn_kit::cycle(30));
    const std::vector<pnd_ctrl::Alarm> alarms = pnd_ctrl::alarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].slot, 19);
    EXPECT_EQ(alarms[0].subslot, 2);
    alarmRam(33, 1)->active = 0;
    ASSERT_TRUE(pn_kit::cycle(8));
    alarmRam(33, 1)->active = 1;
    ASSERT_TRUE(pn_kit::cycle(8));
    EXPECT_EQ(pnd_ctrl::alarms().size(), 2u) << "a new activation after it went off";
}

// The device reads an I/O point's alarms from the point's own alarm records: the second alarm of
// point 3 of the AI4 in backplane slot 2 is a process alarm of PROFINET slot 3, subslot 3.
TEST(ProfinetIoChannels, AnActiveAlarmOfAPointIsAProcessAlarmOfItsModulesSubmodule) {
    ASSERT_TRUE(pn_kit::install(profinet_channel_hooks));
    pn_kit::fake().codes[2] = 3;  // AI4
    ASSERT_TRUE(pn_kit::startDevice());
    ASSERT_NE(pn_kit::openAr(), 0u);
    ASSERT_TRUE(pn_kit::cycle(2));
    ioAlarmRam(2, 2, 1)->active = 1;
    ASSERT_TRUE(pn_kit::cycle(30));
    const std::vector<pnd_ctrl::Alarm> alarms = pnd_ctrl::alarms();
    ioAlarmRam(2, 2, 1)->active = 0;
    ASSERT_TRUE(pn_kit::cycle(8));
    const std::size_t afterward = pnd_ctrl::alarms().size();
    pn_kit::uninstall();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].slot, 3);
    EXPECT_EQ(alarms[0].subslot, 3);
    EXPECT_EQ(afterward, 1u) << "none while it is off";
}

}  // namespace
