// The archive's CSV steps on the USB route: CSV files beside the copy (or alone), the growing file's
// temporary name, a stick without room for the next CSV file, and the separator of the locale.
#include <gtest/gtest.h>

#include "am_csv_fixture.h"
#include "am_test_kit.h"

using namespace amtest;

namespace {

// Runs the archiver over history files built in memory and checks the CSV files it leaves in a CSV
// folder beside the copies on the stick. A copying test advances the clock, adds marked slices,
// sets kit.config, then calls makeBlock and cycle, and reads back the status, the marks and the
// folder's names. The clock goes first, since the files start two hours before the present tick.
// The locale test copies nothing and asks the archiver for its separator directly.
constexpr f64 kHour = 3600.0 * get_ticks_per_second();

// Rows are 8 ticks apart and the value climbs by 0.5, so the sample count sets how much CSV text
// comes out.
std::string historyFile(int samples) {
    csvtest::FileSpec s;
    s.points = {csvtest::analogue("Temp", 1)};
    s.start = get_ticks() - 2 * kHour;
    for (int k = 0; k < samples; ++k) s.rows.push_back({k * 8.0, {{k * 0.5, 0, 4}}});
    const auto bytes = csvtest::buildFile(s);
    return std::string(bytes.begin(), bytes.end());
}

// A missing folder counts as holding no files, so a test fails on its count and not on an
// exception. Sorted, as directory order is unspecified.
std::vector<std::string> csvNames(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The dashes stand where a finished file's name has its end time.
bool temporary(const std::string& name) { return name.find("~E-----------------.csv") != std::string::npos; }

class AmCsvRoute : public ::testing::Test {};

struct FormatCase {
    const char* what;
    u8 format;
    bool binaryCopy;
};

TEST_F(AmCsvRoute, CsvBesideTheCopyOrAloneAndTheGrowingFileStaysTemporary) {
    for (const FormatCase& c : {FormatCase{"CSV", 1, false}, FormatCase{"Both", 2, true}}) {
        Kit kit(false);
        advanceClock(3 * kHour);
        const std::string whole = historyFile(50), growing = historyFile(30);
        DRE_SLICE_T* a = kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", whole, get_ticks() - 2 * kHour, kUsbAndFtp);
        DRE_SLICE_T* b =
            kit.addSlice("G1~19700101_A1B2C31E00000002.uhh", growing, get_ticks() - kHour, kUsbAndFtp, true);
        b->size = static_cast<u32>(growing.size() - 40);  // the bytes it had when the archive began
        kit.config.fileFormat = c.format;
        kit.makeBlock();
        kit.cycle();

        EXPECT_EQ(kit.live.status, AM_COMPLETE) << c.what;
        EXPECT_EQ(fs::exists(kit.onStick(a)), c.binaryCopy) << c.what;
        // Only the USB mark goes; the FTP mark is left for the other route.
        EXPECT_EQ(kit.fileMarks(a), kDreAttrFtp) << c.what;
        EXPECT_EQ(kit.fileMarks(b), kUsbAndFtp) << c.what << ": the growing file stays marked";
        const auto names = csvNames(kit.onStick(a).parent_path() / "CSV");
        ASSERT_EQ(names.size(), 2u) << c.what;
        // One CSV file for each history file: the closed one has its end time, the growing one
        // does not.
        EXPECT_EQ(std::count_if(names.begin(), names.end(), temporary), 1) << c.what;
        EXPECT_EQ(kit.historyLocks(), 0);
    }
}

TEST_F(AmCsvRoute, AStickWithoutRoomForTheNextCsvFileFailsTheCopyAndKeepsTheMark) {
    // 2 MiB, less than the CSV text below, so the stick fills after several files are finished.
    Kit kit(false, 2u << 20);
    advanceClock(3 * kHour);
    // About 2.5 MB of CSV rows in files of the small stick's allowance (100 kB).
    DRE_SLICE_T* a =
        kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", historyFile(90000), get_ticks() - 2 * kHour, kUsbAndFtp);
    kit.config.fileFormat = 1;
    kit.config.onMediaFull = 1;  // Stop
    kit.makeBlock();
    kit.cycle();

    EXPECT_EQ(kit.live.status, AM_FAILED);
    EXPECT_EQ(kit.fileMarks(a), kUsbAndFtp) << "archived again next time";
    EXPECT_EQ(kit.alarms[kAmAlarmMediaFull], 1u);
    const auto names = csvNames(kit.onStick(a).parent_path() / "CSV");
    EXPECT_GT(names.size(), 3u) << "the completed files stay";
    for (const std::string& n : names) EXPECT_FALSE(temporary(n)) << n;
}

// No CSV file grows much beyond the allowance of its stick: 100 kB below 8 MB, else 512 kB.
TEST_F(AmCsvRoute, TheAllowanceFollowsTheSticksSize) {
    // One size on each side of 8 MB. At the test above's 2.5 MB for 90000 rows, 9000 rows make
    // about 250 kB: more than two files of 100 kB, yet less than one of 512 kB.
    for (const u64 stick : {4ull << 20, 16ull << 20}) {
        Kit kit(false, stick);
        advanceClock(3 * kHour);
        DRE_SLICE_T* a =
            kit.addSlice("G1~19700101_A1B2C31E00000001.uhh", historyFile(9000), get_ticks() - 2 * kHour, kUsbAndFtp);
        kit.config.fileFormat = 1;
        kit.makeBlock();
        kit.cycle();
        EXPECT_EQ(kit.live.status, AM_COMPLETE);
        const fs::path folder = kit.onStick(a).parent_path() / "CSV";
        const auto names = csvNames(folder);
        u64 largest = 0;
        for (const std::string& n : names) largest = std::max<u64>(largest, fs::file_size(folder / n));
        if (stick < (8u << 20)) {
            EXPECT_GT(names.size(), 2u);
            // The 64 bytes leave room for a row that carries a file past 102400.
            EXPECT_LE(largest, 102400u + 64u);
        } else {
            EXPECT_EQ(names.size(), 1u);
            EXPECT_GT(largest, 102400u);
        }
    }
}

struct LocaleCase {
    const char *country, *language;
    u8 tab;
    char separator;
};

TEST_F(AmCsvRoute, TheSeparatorIsTabOrCommaAndASemicolonOnlyForSwissGerman) {
    // The semicolon needs both fields: CH with FR gets the comma, DE with de the tab. For CH with
    // de it also wins over the tab setting.
    const LocaleCase cases[] = {{"GB", "EN", 0, ','}, {"GB", "EN", 1, '\t'}, {"CH", "de", 0, ';'},
                                {"CH", "de", 1, ';'}, {"CH", "FR", 0, ','},  {"DE", "de", 1, '\t'}};
    Kit kit(false);
    kit.makeBlock();
    for (const LocaleCase& c : cases) {
        kit.archiver().config().country = c.country;
        kit.archiver().config().language = c.language;
        kit.archiver().config().csvTabDel = c.tab;
        EXPECT_EQ(kit.archiver().startTranslation(), 1);
        EXPECT_EQ(kit.archiver().csvSetup().separator, c.separator) << c.country << "/" << c.language;
    }
}

}  // namespace
