// Power-cut runner: a scenario is run once to count its durable writes, then again from the same
// durable state with the power cut at each chosen write (the write torn half-way), followed by a
// start on what survived. Whatever the cut, that start ends with the last committed configuration
// or a cold start with its reason, and a whole database. A failure names its cut, which
// QM_POWERCUT_AT=<cut> replays alone; QM_POWERCUT_ALL=1 cuts at every write instead of the chosen
// ones (long runs outside CI).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart_fixture.h"
#include "instrument/instrument.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"

namespace dbstart_test {
namespace {

struct PowerCut {};

enum WriteKind : u8 { EEPROM_WRITE, FRAM_WRITE };

// Counted device writes; a FRAM pair write is two cut points (primary torn, or primary done and
// secondary torn).
struct Cutter {
    unsigned points = 0;
    unsigned cut_at = 0;  // 0: never
    std::vector<WriteKind> kinds;
};
Cutter g_cutter;

bool reached(WriteKind kind) {
    g_cutter.kinds.push_back(kind);
    return ++g_cutter.points == g_cutter.cut_at;
}

int cutting_eeprom_write(u32 offset, const void* source, u32 length) {
    if (reached(EEPROM_WRITE)) {
        nvol_default_devices().eeprom_page_write(offset, source, length / 2);
        throw PowerCut{};
    }
    return nvol_default_devices().eeprom_page_write(offset, source, length);
}

int cutting_fram_write(u32 offset, const void* source, u32 length) {
    if (reached(FRAM_WRITE)) {
        fram_n_byte_write_to(FRAM_PRIMARY, offset, source, length / 2);
        throw PowerCut{};
    }
    if (reached(FRAM_WRITE)) {
        fram_n_byte_write_to(FRAM_PRIMARY, offset, source, length);
        fram_n_byte_write_to(FRAM_SECONDARY, offset, source, length / 2);
        throw PowerCut{};
    }
    return nvol_default_devices().fram_n_byte_write(offset, source, length);
}

NvolDevices cutting_devices() {
    NvolDevices d = nvol_default_devices();
    d.eeprom_page_write = cutting_eeprom_write;
    d.fram_n_byte_write = cutting_fram_write;
    return d;
}

// Cut points: the first and last few, both sides of every change of write kind, and an even spread
// over each kind (the FRAM writes, few and each a different journal, flag or slot, more densely);
// every point with QM_POWERCUT_ALL=1, a single one with QM_POWERCUT_AT.
std::vector<unsigned> choose_points(const std::vector<WriteKind>& kinds, unsigned spread) {
    const unsigned n = static_cast<unsigned>(kinds.size());
    const unsigned fram_points = static_cast<unsigned>(std::count(kinds.begin(), kinds.end(), FRAM_WRITE));
    const unsigned stride[2] = {(n - fram_points) / spread + 1, fram_points / (16 * spread) + 1};
    unsigned seen[2] = {0, 0};
    std::set<unsigned> points;
    if (const char* only = std::getenv("QM_POWERCUT_AT")) {
        const unsigned k = static_cast<unsigned>(std::strtoul(only, nullptr, 10));
        if (k >= 1 && k <= n) return {k};
    }
    const char* all = std::getenv("QM_POWERCUT_ALL");
    for (unsigned k = 1; k <= n; ++k) {
        const WriteKind kind = kinds[k - 1];
        const bool edge = k <= 3 || k + 3 > n;
        const bool change = (k > 1 && kind != kinds[k - 2]) || (k < n && kind != kinds[k]);
        const bool spread_point = ++seen[kind] % stride[kind] == 0;
        if ((all != nullptr && *all == '1') || edge || change || spread_point) points.insert(k);
    }
    return {points.begin(), points.end()};
}

class PowerCutRunner : public DbStartTest {
protected:
    static void expect_defaults() {
        EXPECT_EQ(language(), 0);
        EXPECT_EQ(output_value(), 1);
        EXPECT_EQ(instrument_clear_memory(), 0);
        EXPECT_EQ(nvol_invalid_pa.load(), 0);
    }

    void TearDown() override {
        g_cutter = Cutter{};
        DbStartTest::TearDown();
    }

    // The durable state the cuts start from is kept as a copy of the state directory.
    void save_template() {
        power_cycle();
        template_.emplace();
        std::filesystem::copy(state_dir(), template_->path(), std::filesystem::copy_options::recursive);
    }
    void restore_template() {
        for (const auto& entry : std::filesystem::directory_iterator(state_dir())) std::filesystem::remove_all(entry);
        std::filesystem::copy(template_->path(), state_dir(), std::filesystem::copy_options::recursive);
    }

    // Runs the scenario with a cut at point cut_at (0: none); true when the power was cut.
    bool run(const std::function<void()>& scenario, unsigned cut_at) {
        g_cutter = Cutter{};
        g_cutter.cut_at = cut_at;
        power_cycle(cutting_devices());
        bool cut = false;
        in_task([&] {
            try {
                scenario();
            } catch (const PowerCut&) {
                cut = true;
            }
        });
        return cut;
    }

    // Counts the scenario's writes, then cuts at each chosen one; check runs after the start that
    // follows the cut.
    void cut_everywhere(const std::function<void()>& scenario, unsigned spread, const std::function<void()>& check) {
        board_reset_to_template();
        ASSERT_FALSE(run(scenario, 0));
        const std::vector<WriteKind> kinds = g_cutter.kinds;
        ASSERT_FALSE(kinds.empty());
        for (unsigned point : choose_points(kinds, spread)) {
            SCOPED_TRACE("cut " + std::to_string(point) + " of " + std::to_string(kinds.size()));
            board_reset_to_template();
            ASSERT_TRUE(run(scenario, point));
            power_cycle();
            start_up();
            check();
            ASSERT_TRUE(database_consistent());
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
    }

private:
    void board_reset_to_template() {
        power_cycle();
        restore_template();
    }
    std::optional<testsupport::TempDir> template_;
};

TEST_F(PowerCutRunner, ColdStartOfNewUnitEndsInColdStartWithItsReason) {
    save_template();
    cut_everywhere(
        [] { nvol_database_startup_operations(); }, 10,
        [] {
            // Reason 0 only when the cut came after the rebuild was complete.
            const u8 reason = g_coldstart_msg.load();
            EXPECT_TRUE(reason == COLDSTART_NONE || reason == COLDSTART_VIRGIN || reason == COLDSTART_INVALID_REVISION)
                << int(reason);
            expect_defaults();
        });
}

TEST_F(PowerCutRunner, UserColdStartEndsInColdStartWithItsReason) {
    configured_unit();
    start_up();
    instrument_set_clear_memory();
    save_template();
    cut_everywhere([] { nvol_database_startup_operations(); }, 10,
                   [] {
                       const u8 reason = g_coldstart_msg.load();
                       EXPECT_TRUE(reason == COLDSTART_NONE || reason == COLDSTART_USER_REQUESTED ||
                                   reason == COLDSTART_INVALID_REVISION)
                           << int(reason);
                       expect_defaults();
                   });
}

// Operation: journalled configuration writes and runtime slot writes. After any cut the start
// finds the state before or after the write in progress, without a cold start.
TEST_F(PowerCutRunner, WritesInOperationKeepTheLastCommittedValue) {
    configured_unit();
    save_template();
    const auto writes = [] {
        nvol_database_startup_operations();
        write_language(7);
        write_output(-2);
        write_language(9);
        write_output(825);
    };
    const std::set<std::pair<u8, i32>> committed = {{4, 35}, {7, 35}, {7, -2}, {9, -2}, {9, 825}};
    cut_everywhere(writes, 1000, [&] {
        EXPECT_EQ(g_coldstart_msg.load(), COLDSTART_NONE);
        EXPECT_EQ(nvol_invalid_pa.load(), 0);
        EXPECT_EQ(committed.count({language(), output_value()}), 1u)
            << "language " << int(language()) << ", nonce " << output_value();
    });
}

}  // namespace
}  // namespace dbstart_test
