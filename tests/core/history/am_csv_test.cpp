// The archiver's history reader and the CSV conversion, on files made by the codec's encoder.
#include <gtest/gtest.h>

#include "am_csv_fixture.h"

using namespace csvtest;

namespace {

std::vector<Row> rows(int n, std::size_t values, f64 step = 8) {
    std::vector<Row> out;
    for (int k = 0; k < n; ++k) {
        Row r;
        r.time = k * step;
        for (std::size_t v = 0; v < values; ++v) r.values.push_back({k * 1.5 + static_cast<f64>(v) * 10, 0, 4});
        out.push_back(r);
    }
    return out;
}

FileSpec simple(int n = 6) {
    FileSpec s;
    s.points = {analogue("Temp", 1)};
    s.rows = rows(n, 1);
    return s;
}

// Records of a file through the reader's two sweeps: (sweep, id, status) of each.
struct Scan {
    std::vector<std::pair<i32, int>> records;
    int headerStatus = READ_OK;
};

Scan scan(Stick& stick, const std::vector<u8>& bytes, u64 limit = kAmNoLimit) {
    {
        std::ofstream out(stick.path() / "h.uhh", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Scan result;
    const int fd = ios::iosOpen("/usb0/h.uhh", O_RDONLY);
    AM_History h;
    result.headerStatus = h.readHeader(fd, limit);
    if (result.headerStatus == READ_OK) {
        AM_ScanState s;
        for (int sweep = 0; sweep < 2; ++sweep) {
            h.startPass(h.afterHeader(), &s);
            for (int st = READ_OK; st == READ_OK;) {
                i32 id = 0;
                st = h.scanRecord(sweep, &id, &s);
                if (sweep == 1) result.records.push_back({id, st});
            }
        }
    }
    ios::iosClose(fd);
    return result;
}

// Bytes of one record from the codec's encoder, with extra bytes before its checksum.
template <class Fill>
std::vector<u8> record(u16 id, Fill fill) {
    std::vector<u8> out;
    UhhEncoder e(out);
    e.begin(id);
    fill(e);
    e.end();
    return out;
}

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file whose samples end at the last row, unterminated, so that records can be added after it.
std::vector<u8> open(const FileSpec& s) {
    FileSpec o = s;
    o.terminated = false;
    return buildFile(o);
}

std::vector<u8> stop(f64 t) {
    return record(UHH_REC_BATCH_STOP, [&](UhhEncoder& e) {
        e.ticks(t);
        e.text(u"B");
    });
}

int lastStatus(const Scan& s) { return s.records.back().second; }

TEST(AmHistoryReader, ToleratesWhatTheFormatAllowsAndRefusesUncheckedCounts) {
    Stick stick;
    const FileSpec s = simple();
    const auto samples = [](const Scan& r) {
        return std::count_if(r.records.begin(), r.records.end(),
                             [](const auto& x) { return x.first == UHH_REC_SAMPLE && x.second == READ_OK; });
    };
    // A whole file: every sample, then the end.
    Scan whole = scan(stick, buildFile(s));
    EXPECT_EQ(samples(whole), 6);
    EXPECT_EQ(whole.records.back(), std::make_pair(i32{UHH_REC_FILE_END}, HISTORY_EOF));

    // An extra field before a good checksum is skipped.
    const auto extra = record(UHH_REC_BATCH_STOP, [](UhhEncoder& e) {
        e.ticks(100);
        e.text(u"B");
        e.byte(7);
        e.u16be(0xABCD);
    });
    EXPECT_EQ(lastStatus(scan(stick, open(s) + extra + stop(101))), HISTORY_EOF);

    // A wrong checksum before a following record.
    auto bad = extra;
    bad.back() ^= 0x01;
    EXPECT_EQ(lastStatus(scan(stick, open(s) + bad + stop(101))), CHECKSUM_ERR);

    // FE FE is an unknown record, skipped by its checksum.
    const std::vector<u8> fefe = {0xFE, 0xFE, 0x05, static_cast<u8>(43 + 0xFE + 0xFE + 0x05)};
    Scan skipped = scan(stick, open(s) + fefe + stop(101));
    EXPECT_EQ(lastStatus(skipped), HISTORY_EOF);
    EXPECT_NE(std::find(skipped.records.begin(), skipped.records.end(), std::make_pair(i32{510}, READ_OK)),
              skipped.records.end());

    // Stray data bytes after a record belong to it and break its checksum.
    const std::vector<u8> stray = {0x05, 0x30};
    EXPECT_EQ(lastStatus(scan(stick, open(s) + stray + stop(101))), CHECKSUM_ERR);

    // More changed bytes than the point stores.
    const auto tooMany = record(UHH_REC_SAMPLE, [](UhhEncoder& e) {
        e.byte(0x07);
        for (int i = 0; i < 7; ++i) e.byte(1);
    });
    EXPECT_EQ(lastStatus(scan(stick, open(s) + tooMany + stop(101))), FORMAT_ERR);

    // A message whose length runs past its record.
    const auto longMessage = record(UHH_REC_MESSAGE, [](UhhEncoder& e) {
        e.ticks(90);
        e.flexInt(200);
        e.byte(1);
    });
    EXPECT_EQ(lastStatus(scan(stick, open(s) + longMessage + stop(101))), FORMAT_ERR);

    // The same cut by the end of the data is the end of a growing file.
    EXPECT_EQ(lastStatus(scan(stick, open(s) + longMessage)), HISTORY_EOF);
}

TEST(AmHistoryReader, RefusesHeadersWithImpossibleCounts) {
    Stick stick;
    FileSpec wide = simple();
    wide.points[0].storage.n = 5;  // float32 holds 4
    EXPECT_EQ(scan(stick, buildFile(wide)).records.back().second, FORMAT_ERR);

    // Ticks per second 0: patch the byte before the history header's checksum.
    auto bytes = buildFile(simple());
    const u8 hist[] = {0xFE, UHH_REC_HIST_HDR - 256};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(hist), std::end(hist));
    auto next = std::find(at + 2, bytes.end(), 0xFE);  // the segment header
    ASSERT_NE(next, bytes.end());
    const u8 old = *(next - 2);
    *(next - 2) = 0;
    *(next - 1) = static_cast<u8>(*(next - 1) - old);
    EXPECT_EQ(scan(stick, bytes).headerStatus, FORMAT_ERR);
}

TEST(AmCsv, HeaderLinesHeadingsAndRowsStayInTheirColumns) {
    Stick stick;
    FileSpec s;
    s.points = {analogue("Flow \"A\"", 2, true), analogue("Temp", 1), digital("Pump")};
    s.rows = rows(3, 4);
    s.rows[1].values[2].status = 3;  // Temp below range
    s.rows[2].values[3].value = 0;   // pump off
    s.rows[2].time = 17;             // 125 ms past a second
    s.zone = "CET";
    s.zoneOffsetMs = 3600000;
    s.events = {{1, Event::Message, "Door \"open\""}};
    ASSERT_EQ(stick.convert(buildFile(s)), HISTORY_EOF);
    const auto files = stick.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "Boiler~S01-01-26-01-00-00~E01-01-26-01-00-02.csv");
    const auto r = parseCsv(files.begin()->second, ',');
    ASSERT_EQ(r.size(), 13u);
    using V = std::vector<std::string>;
    EXPECT_EQ(r[0], (V{"Instrument", "Name=", "Quill", "", "Serial number=", "0", "", "Software Version=", "V2.43"}));
    EXPECT_EQ(r[1], (V{"", "MAC Address=", "00:11:22:A1:B2:C3", "", "Language=", "EN", "", "Country=", "GB", "",
                       "Time Zone=", "CET"}));
    EXPECT_EQ(r[2], (V{"GroupName", "Boiler"}));
    EXPECT_EQ(r[3], (V{"Flow \"A\"", "Low=", "0.00", "High=", "100.00", "Units=", "degC"}));
    EXPECT_EQ(r[5], (V{"Pump", "0=", "Off", "1=", "On"}));
    EXPECT_EQ(r[6], (V{"Date/Time", "", "Flow \"A\"", "", "Temp", "Pump"}));
    EXPECT_EQ(r[7], (V{"", "", "degC", "", "degC", ""}));
    EXPECT_EQ(r[8], (V{"", "", "Min", "Max", "", ""}));
    // The pair's second value (its minimum) first; local time of the file's zone.
    EXPECT_EQ(r[9], (V{"01/01/26 01:00:00", "", "10.00", "0.00", "20.0", "1"}));
    EXPECT_EQ(r[10], (V{"01/01/26 01:00:01", "", "11.50", "1.50", "<Range", "1"}));
    EXPECT_EQ(r[11], (V{"01/01/26 01:00:01", "Door \"open\""}));
    EXPECT_EQ(r[12], (V{"01/01/26 01:00:02.125", "", "13.00", "3.00", "23.0", "0"}));
}

// A min/max point takes two columns wherever it stands; "Min" and "Max" head its two data columns.
TEST(AmCsv, AMinMaxPointFirstMiddleOrLastKeepsTheColumnsInLine) {
    for (std::size_t at = 0; at < 3; ++at) {
        Stick stick;
        stick.setup.headers = 0;
        FileSpec s;
        for (std::size_t p = 0; p < 3; ++p) s.points.push_back(analogue("P" + std::to_string(p), 0, p == at));
        s.rows = rows(1, 4);
        s.rows[0].values[at + 1].status = 12;  // the pair's second value: a status without a text
        ASSERT_EQ(stick.convert(buildFile(s)), HISTORY_EOF);
        const auto r = parseCsv(stick.files().begin()->second, ',');
        ASSERT_EQ(r.size(), 4u);
        const std::size_t min = 2 + at, max = 3 + at;
        EXPECT_EQ(r[0][min], "P" + std::to_string(at)) << at;
        EXPECT_EQ(r[2][min], "Min") << at;
        EXPECT_EQ(r[2][max], "Max") << at;
        EXPECT_EQ(r[2].size(), 6u) << at;
        EXPECT_EQ(r[3].size(), 6u) << at;
        EXPECT_EQ(r[3][min], "12") << at;
        EXPECT_EQ(r[3][max], std::to_string(static_cast<int>(at * 10))) << at;
    }
}

struct SwitchCase {
    const char* what;
    u8 headers, headings, tab, dateFormat;
    char separator;
    const char* firstLine;
};

TEST(AmCsv, SwitchesOffAndSeparators) {
    const SwitchCase cases[] = {
        {"no header lines or headings", 0, 0, 0, 0, ',', "\"01/01/26 00:00:00\",,0.0"},
        {"tab", 0, 0, 1, 0, '\t', "\"01/01/26 00:00:00\"\t\t0.0"},
        {"semicolon", 0, 0, 0, 0, ';', "\"01/01/26 00:00:00\";;0.0"},
        {"spreadsheet days", 0, 0, 0, 1, ',', "46023.000000,,0.0"},
        {"headings only", 0, 1, 0, 0, ',', "\"Date/Time\",,\"Temp\""},
    };
    for (const SwitchCase& c : cases) {
        Stick stick;
        stick.setup.headers = c.headers;
        stick.setup.headings = c.headings;
        stick.setup.dateFormat = c.dateFormat;
        stick.setup.separator = c.separator;
        ASSERT_EQ(stick.convert(buildFile(simple())), HISTORY_EOF) << c.what;
        const std::string text = stick.files().begin()->second;
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine) << c.what;
    }
}

// Every row of every file, in name order, after its headings (data rows begin with a digit).
std::vector<std::string> dataRows(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [name, text] : files) {
        for (const auto& row : parseCsv(text, ','))
            if (!row.empty() && !row[0].empty() && std::isdigit(static_cast<unsigned char>(row[0][0])))
                out.push_back(row[0] + "|" + row.back());
    }
    return out;
}

TEST(AmCsv, BatchesStartAndStopFiles) {
    Stick stick;
    FileSpec s = simple(8);
    s.events = {{2, Event::BatchStart, "Lot 7"}, {5, Event::BatchStop, "Lot 7"}};
    ASSERT_EQ(stick.convert(buildFile(s)), HISTORY_EOF);
    const auto files = stick.files();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Boiler~Lot-7~S01-01-26-00-00-02~E01-01-26-00-00-05.csv",
                                               "Boiler~S01-01-26-00-00-00~E01-01-26-00-00-02.csv",
                                               "Boiler~S01-01-26-00-00-05~E01-01-26-00-00-07.csv"}));
    // Every sample once, in order.
    EXPECT_EQ(dataRows(files).size(), 8u);
}

TEST(AmCsv, AllowanceSplitsAndAGrowingFileKeepsItsTemporaryName) {
    Stick stick;
    stick.setup.headers = 0;
    stick.target.allowance = 200;
    FileSpec s = simple(40);
    auto bytes = open(s);
    // Read up to a limit inside the last sample: the complete ones are converted, the last file
    // stays temporary.
    ASSERT_EQ(stick.convert(bytes, bytes.size() - 1), HISTORY_EOF);
    auto files = stick.files();
    ASSERT_GT(files.size(), 2u);
    for (const auto& [name, text] : files) EXPECT_LE(text.size(), 200u + 40u) << name;
    EXPECT_NE(files.rbegin()->first.find("~E-----------------.csv"), std::string::npos);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const auto& f) { return f.first.find("~E---") != std::string::npos; }),
              1);
    EXPECT_EQ(dataRows(files).size(), 39u);

    // The next archive of the finished file renames it; nothing temporary is left.
    ASSERT_EQ(stick.convert(buildFile(s)), HISTORY_EOF);
    files = stick.files();
    for (const auto& f : files) EXPECT_EQ(f.first.find("~E---"), std::string::npos) << f.first;
    const auto all = dataRows(files);
    EXPECT_EQ(all.size(), 40u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_GT(stick.host.pauses, 2);
}

TEST(AmCsv, AFullStickOrACancelLeavesNoFinalNameForTheUnfinishedFile) {
    {
        Stick stick(16 * 1024);
        stick.setup.headers = 0;
        EXPECT_EQ(stick.convert(buildFile(simple(4000))), OUTPUT_FULL_ERR);
        const auto files = stick.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files.begin()->first.find("~E---"), std::string::npos);
    }
    {
        Stick stick;
        stick.host.room = false;
        EXPECT_EQ(stick.convert(buildFile(simple())), OUTPUT_ERR);
        EXPECT_TRUE(stick.files().empty());
    }
    {
        Stick stick;
        stick.host.on = false;
        EXPECT_EQ(stick.convert(buildFile(simple())), CANCELLED);
    }
}

}  // namespace
