// The MKT block: the published mean kinetic temperature over a sliding window, its statuses, the
// window's bytes in battery-backed RAM and how it resumes after the instrument was off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../../nvmem/nv_board_fixture.h"
#include "base/be.h"
#include "blockgen/mkt.h"
#include "blockgen/qv_group.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvmem/nv_map.h"
#include "param/write.h"
#include "systime/system_ticks.h"
#include "testsupport/block_class.h"
#include "testsupport/power_cut.h"

namespace {

using namespace mkt_param;

constexpr f64 kActivationOverR = 10000.0;  // K: 83.144 kJ/mol over 0.0083144 kJ/(mol K)
constexpr u32 kRecordBytes = 1064;
constexpr u32 kFirstRecordBus = 0x201102F8;

// The published (Haynes) mean kinetic temperature of a set of temperatures in kelvin.
f64 haynes(const std::vector<f64>& kelvin) {
    f64 sum = 0.0;
    for (const f64 t : kelvin) sum += std::exp(-kActivationOverR / t);
    return kActivationOverR / -std::log(sum / static_cast<f64>(kelvin.size()));
}

class MktBlock : public NvBoardTest {
protected:
    testsupport::BlockRun block{mkt_CLASS_ID, 0};

    void SetUp() override {
        NvBoardTest::SetUp();
        blank();
    }
    // A new instrument: empty battery-backed pool, cold-started settings.
    void blank() {
        powerUp();
        std::memset(window() + kMktPoolOffset, 0, 4 + 30 * kRecordBytes);
        mkt_cold_start(0, block.ram(), block.nv(), 0);
    }
    // The block's RAM is lost over a power cycle; the engine starts with a configuration cycle.
    void powerUp() {
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        ASSERT_TRUE(board().runInTask([] { initialise_system_ticks(); }));
    }
    void configure() { block.run(1, 1); }
    // One engine cycle of one tick with the input.
    void cycle(f32 input, u8 status = 0) {
        pa_write_f32_s_conn(block.at(S0_Input), input, status, WS_WIRE, 0, CONN_INTERNAL);
        maintain_system_ticks(1);
        block.run(1);
    }
    u8 status() const { return reinterpret_cast<const mkt_ram_t*>(block.ram())->status; }
    u8* record(u8 instance = 0) const {
        return window() + kMktPoolOffset + 4 + instance * kRecordBytes;  // aligned up to 8
    }
    u32 entries() const { return load_be<u32>(record() + 8 + 104); }
};

TEST_F(MktBlock, FollowsThePublishedFormulaOverASlidingWindow) {
    // Intervals of 8 ticks; after the configuration cycle the first closes at cycle 7, then every 8.
    ASSERT_TRUE(block.set(S0_Num_samples, 5.0f));
    configure();
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> temperature(270.0f, 320.0f);
    std::vector<std::pair<f64, f64>> intervals;  // minimum, maximum
    f64 lo = 1e9, hi = 0.0;
    for (int cycleNo = 1; cycleNo <= 8 * 12 - 1; ++cycleNo) {
        const f32 t = temperature(random);
        lo = std::fmin(lo, t);
        hi = std::fmax(hi, t);
        cycle(t);
        if ((cycleNo + 1) % 8 != 0) continue;
        intervals.emplace_back(lo, hi);
        lo = 1e9;
        hi = 0.0;
        std::vector<f64> window;
        for (std::size_t k = intervals.size() > 5 ? intervals.size() - 5 : 0; k < intervals.size(); ++k) {
            window.push_back(intervals[k].first);
            window.push_back(intervals[k].second);
        }
        ASSERT_NEAR(block.get(S0_PV), haynes(window), 0.001) << "interval " << intervals.size();
        EXPECT_EQ(status(), 0);
    }
    EXPECT_EQ(entries(), 5u);
}

TEST_F(MktBlock, StatusesOfTheWindow) {
    struct Case {
        const char* what;
        f32 input;
        u8 inputStatus, enable;
        f32 pv;
        u8 status;
    } const cases[] = {
        {"good input", 300.0f, 0, 1, 300.0f, 0},
        {"zero kelvin is an error", 0.0f, 0, 1, -9999.0f, 7},
        {"negative is an error", -5.0f, 0, 1, -9999.0f, 7},
        {"broken input", 300.0f, 4, 1, -9999.0f, 7},
        {"no data", 300.0f, 9, 1, 0.0f, 9},
        {"ranging", 300.0f, 5, 1, 0.0f, 9},
        {"disabled", 300.0f, 0, 0, 0.0f, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(block.set(S0_Enable, c.enable));
        ASSERT_TRUE(block.set(S0_Reset, 1.0f));
        mkt_Effects(2, block.ram(), block.nv(), 0, 0);
        configure();
        for (int k = 0; k < 8; ++k) cycle(c.input, c.inputStatus);
        EXPECT_FLOAT_EQ(block.get(S0_PV), c.pv);
        EXPECT_EQ(status(), c.status);
    }
}

// Inputs so cold that exp(-E/RT) underflows (below about 14 K at 83.144 kJ/mol): the window gives the
// right MKT while it can represent it and an error when it cannot, never a 0.0 that reads as good.
TEST_F(MktBlock, ColdInputsGiveTheRightMktOrAnError) {
    struct Case {
        const char* what;
        f32 first, second;  // the input of the first and of the second interval
        f32 pv;
        u8 status;
    } const cases[] = {
        {"10 K throughout", 10.0f, 10.0f, -9999.0f, 7},
        {"14 K throughout", 14.0f, 14.0f, -9999.0f, 7},
        {"16 K throughout", 16.0f, 16.0f, 16.0f, 0},
        {"300 K, then 10 K", 300.0f, 10.0f, static_cast<f32>(haynes({300.0, 300.0, 10.0, 10.0})), 0},
        {"300 K, then 14 K", 300.0f, 14.0f, static_cast<f32>(haynes({300.0, 300.0, 14.0, 14.0})), 0},
    };
    ASSERT_TRUE(block.set(S0_Num_samples, 2.0f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(block.set(S0_Reset, 1.0f));
        mkt_Effects(2, block.ram(), block.nv(), 0, 0);
        configure();
        cycle(c.first);  // the reset clears the window at the end of this cycle
        for (const f32 input : {c.first, c.second}) {
            const u32 closed = entries() + 1;
            for (int k = 0; k < 8 && entries() < closed; ++k) {
                cycle(input);
                EXPECT_FALSE(block.get(S0_PV) == 0.0f && status() == 0) << input << " K";
            }
        }
        EXPECT_EQ(entries(), 2u);
        EXPECT_NEAR(block.get(S0_PV), c.pv, 0.001);
        EXPECT_EQ(status(), c.status);
    }
}

TEST_F(MktBlock, PoolBytesInBatteryBackedRam) {
    configure();
    const u8* r = record();
    const u32 start = kFirstRecordBus + 264;
    EXPECT_EQ(load_be<u32>(r + 8 + 68), start);      // ring start
    EXPECT_EQ(load_be<u32>(r + 8 + 64), start + 8);  // ring end, one sample
    EXPECT_EQ(load_be<f64>(r + 248), 1.0);           // Sample Interval
    EXPECT_EQ(load_be<f64>(r + 256), 83.144f);       // Heat of Activation as stored (single)
    EXPECT_EQ(r[8 + 80], 9);                         // status: no data yet
    for (int k = 0; k < 20; ++k) cycle(300.0f);
    // checksum = 42 + bytes of the header + 42 + bytes of the live ring entries, both copies
    u32 sum = 84;
    for (int k = 0; k < 120; ++k) sum += r[8 + k];
    for (int k = 0; k < 8; ++k) sum += r[264 + k];
    EXPECT_EQ(load_be<u16>(r), static_cast<u16>(sum));
    EXPECT_EQ(load_be<u16>(r + 2), static_cast<u16>(sum));
    EXPECT_EQ(std::memcmp(r + 8, r + 128, 120), 0);
    const f64 term = 2.0 * std::exp(-kActivationOverR / 300.0);
    EXPECT_NEAR(load_be<f64>(r + 264), term, term * 1e-5);  // 83.144 is held in single precision
    // The second instance's record follows at 1064 bytes.
    testsupport::BlockRun second(mkt_CLASS_ID, 1);
    mkt_cold_start(0, second.ram(), second.nv(), 1);
    second.run(1, 1);
    EXPECT_EQ(load_be<u32>(record(1) + 8 + 68), kFirstRecordBus + kRecordBytes + 264);
}

TEST_F(MktBlock, ResumesAfterAShortPowerOffAndRebuildsAfterALongOne) {
    ASSERT_TRUE(block.set(S0_Num_samples, 60.0f));
    ASSERT_TRUE(block.set(S0_Sample_Interval, 10.0f));
    configure();
    for (int k = 0; k < 8 * 30; ++k) cycle(300.0f);  // three intervals of good data
    ASSERT_EQ(entries(), 3u);
    const f32 before = block.get(S0_PV);

    struct Case {
        const char* what;
        std::int64_t offSeconds;
        bool kept;
    } const cases[] = {{"short", 120, true}, {"longer than the window", 700, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options_.hostSeconds += c.offSeconds;
        restart();
        powerUp();
        configure();
        if (c.kept) {
            // The clock moved 120 s while 30 s had run: 90 s (720 ticks) off, nine intervals closed,
            // the first still holding its good tick, eight of no data; the MKT is unchanged.
            EXPECT_EQ(entries(), 3u + 9u);
            EXPECT_EQ(load_be<u32>(record() + 8 + 108), 8u);  // no-data entries
            EXPECT_FLOAT_EQ(block.get(S0_PV), before);
            EXPECT_EQ(status(), 0);
        } else {
            EXPECT_EQ(entries(), 0u);
        }
    }
}

TEST_F(MktBlock, ChangingTheWindowShapeRebuildsIt) {
    configure();
    for (int k = 0; k < 40; ++k) cycle(300.0f);
    ASSERT_EQ(entries(), 1u);
    ASSERT_TRUE(block.set(S0_Num_samples, 30.0f));
    mkt_Effects(6, block.ram(), block.nv(), 0, 0);
    configure();  // the configuration cycle keeps the clear request
    EXPECT_EQ(load_be<u32>(record() + 8 + 64), kFirstRecordBus + 264 + 30 * 8);
    cycle(300.0f);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(MktBlock, UnusableHeatOfActivationShowsAnError) {
    for (const f32 h : {0.0f, -5.0f}) {
        ASSERT_TRUE(block.set(S0_Heat_of_Activation, h));
        configure();
        cycle(300.0f);
        EXPECT_EQ(block.get(S0_PV), -9999.0f);
        EXPECT_EQ(status(), 7);
    }
}

TEST_F(MktBlock, AFailedHeaderCopyIsReplacedByTheOther) {
    struct Case {
        const char* what;
        int corruptA, corruptB;  // offsets in the record to flip, -1 for none
        bool kept;
    } const cases[] = {
        {"copy A torn", 8 + 16, -1, true},
        {"copy B torn", -1, 128 + 16, true},
        {"copy A pointer misaligned", 8 + 59, -1, true},
        {"both torn", 8 + 16, 128 + 16, false},
        {"a live ring entry changed", 264 + 3, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        blank();
        configure();
        for (int k = 0; k < 8 * 3; ++k) cycle(300.0f + static_cast<f32>(k));
        ASSERT_EQ(entries(), 1u);
        const f32 before = block.get(S0_PV);
        if (c.corruptA >= 0) record()[c.corruptA] ^= 0x01;
        if (c.corruptB >= 0) record()[c.corruptB] ^= 0x01;
        restart();
        powerUp();
        configure();
        EXPECT_EQ(entries(), c.kept ? 1u : 0u);
        if (c.kept) EXPECT_FLOAT_EQ(block.get(S0_PV), before);
        EXPECT_EQ(std::memcmp(record() + 8, record() + 128, 120), 0);
    }
}

TEST_F(MktBlock, ClockSetBackKeepsTheWindow) {
    ASSERT_TRUE(block.set(S0_Sample_Interval, 2.0f));
    ASSERT_TRUE(block.set(S0_Num_samples, 5.0f));
    configure();
    for (int k = 0; k < 8 * 5; ++k) cycle(300.0f);
    const u32 kept = entries();
    ASSERT_EQ(kept, 2u);
    options_.hostSeconds -= 3600;
    restart();
    powerUp();
    configure();
    EXPECT_EQ(entries(), kept);
    EXPECT_FLOAT_EQ(block.get(S0_PV), 300.0f);
    // The window carries on from the new time.
    for (int k = 0; k < 16; ++k) cycle(300.0f);
    EXPECT_EQ(entries(), kept + 1);
    EXPECT_EQ(status(), 0);
}

TEST_F(MktBlock, GroupTakesTheRangeOfItsGoodPoints) {
    auto* group = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, 0)));
    const u16 points[] = {0x0101, 0x0102, 0x0201, 0x2101, 0x0000};  // module 1 ch 1, 2; module 2 ch 1; virtual 1
    for (std::size_t k = 0; k < std::size(points); ++k) group->point[k] = points[k];
    const auto channel = [](u8 module, u8 channel, f32 value, u8 status) {
        pa_write_f32_s_conn(make_cisp(static_cast<u8>(0x8D + module), static_cast<u8>(channel - 1), 1, 5), value,
                            status, WS_WIRE, 0, CONN_INTERNAL);
    };
    ASSERT_TRUE(block.set(S0_MKT_Type, 1.0f));
    configure();
    for (int k = 0; k < 7; ++k) cycle(300.0f);  // the first interval closes at cycle 7, then every 8
    struct Case {
        const char* what;
        f32 a, b, c;
        u8 sa, sb, sc;
        f32 pv;
        u8 status;
    } const cases[] = {
        {"all good", 300.0f, 310.0f, 305.0f, 0, 0, 0, static_cast<f32>(haynes({300.0, 310.0})), 0},
        {"an error after a good point", 300.0f, 320.0f, 305.0f, 0, 4, 0, static_cast<f32>(haynes({300.0, 305.0})), 0},
        {"a point at 0 K is an error", 0.0f, 310.0f, 305.0f, 0, 0, 0, static_cast<f32>(haynes({305.0, 310.0})), 0},
        {"no data only", 300.0f, 310.0f, 305.0f, 9, 5, 9, 0.0f, 9},
        {"an error, then no data", 300.0f, 310.0f, 305.0f, 4, 9, 4, 0.0f, 9},
        {"errors only", 300.0f, 310.0f, 305.0f, 4, 4, 4, -9999.0f, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        channel(1, 1, c.a, c.sa);
        channel(1, 2, c.b, c.sb);
        channel(2, 1, c.c, c.sc);
        for (int k = 0; k < 8; ++k) {
            maintain_system_ticks(1);
            block.run(1);
        }
        EXPECT_NEAR(block.get(S0_PV), c.pv, 0.001);
        EXPECT_EQ(status(), c.status);
    }
    for (std::size_t k = 0; k < std::size(points); ++k) group->point[k] = 0;
}

// A cut at any write of a start-up and the ring advance that follows it: the next start finds a
// window that checks, holding the intervals before the advance or after it, never a rebuilt one.
TEST_F(MktBlock, PowerCutDuringARingAdvance) {
    namespace power_cut = testsupport::power_cut;
    ASSERT_TRUE(block.set(S0_Num_samples, 3.0f));
    configure();
    for (int k = 0; k < 7; ++k) cycle(300.0f);
    for (const f32 t : {310.0f, 320.0f}) {
        for (int k = 0; k < 8; ++k) cycle(t);
    }
    for (int k = 0; k < 7; ++k) cycle(330.0f);
    ASSERT_EQ(entries(), 3u);
    const f32 before = static_cast<f32>(haynes({300.0, 300.0, 310.0, 310.0, 320.0, 320.0}));
    const f32 after = static_cast<f32>(haynes({310.0, 310.0, 320.0, 320.0, 330.0, 330.0}));
    power_cut::SavedState saved;
    restartAfter([&](const std::string& dir) { saved.save(dir); });
    power_cut::Scenario s;
    s.name = "mkt_ring_advance";
    s.restore = [&] { restartAfter([&](const std::string& dir) { saved.restore(dir); }); };
    s.operation = [&] {
        power_cut::step(1);
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        initialise_system_ticks();
        configure();
        power_cut::step(2);
        cycle(330.0f);
    };
    s.run = [this](const std::function<void()>& op) { board().runInTask(op); };
    s.check = [&](const power_cut::Cut& cut) {
        restart();
        powerUp();
        configure();
        SCOPED_TRACE(cut.id());
        EXPECT_EQ(entries(), 3u);
        const f32 pv = block.get(S0_PV);
        EXPECT_TRUE(std::fabs(pv - before) < 0.001f || std::fabs(pv - after) < 0.001f) << pv;
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(std::memcmp(record() + 8, record() + 128, 120), 0);
    };
    s.ci_cuts = 40;
    power_cut::run(s);
}

}  // namespace
