/*
 * Builds a history file in memory, has it converted and gives the CSV text back in a form tests
 * can compare. A test fills a FileSpec with points, rows and events, and buildFile() encodes it to
 * bytes. Stick::convert() stores those bytes in a temporary folder, opens them through the I/O
 * system and runs generateCsv(), with Host answering its questions. files() then returns what was
 * written and parseCsv() splits it into cells. Stick resets the I/O system when it is made and
 * when it goes, so two of them must not be alive together.
 */
#pragma once
// History files made by the codec's encoder for the CSV tests, a host folder mounted as /usb0, a
// conversion host whose route can be stopped, and a reader of the CSV files written.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "history/am_csv.h"
#include "history/uhh_file_codec.h"
#include "ios/ios.h"
#include "testsupport/temp_dir.h"

namespace csvtest {

namespace fs = std::filesystem;
using namespace history;

// Eight ticks make a second, so a row with time 8 lies one second after the start. The product,
// 14137804800, does not fit 32 bits.
inline constexpr f64 kStart = 8.0 * 1767225600;  // 2026-01-01 00:00:00 UTC, ticks

struct Row {
    f64 time = 0;  // relative ticks
    std::vector<UhhValueIn> values;
};

struct Event {
    // An event takes the time of the row it follows, or the file's start for -1. An index past the
    // last row matches nothing, and the event is silently left out.
    int afterRow = 0;  // -1: before the first
    enum Kind { Message, BatchStart, BatchStop } kind = Message;
    std::string text;  // message text or batch name
};

// Needs at least one row: buildFile() takes the encoder's first state from the front row and the
// end time from the last.
struct FileSpec {
    std::vector<UhhPointHeader> points;
    std::vector<Row> rows;
    std::vector<Event> events;
    std::string group = "Boiler", zone = "GMT", dstStart, dstEnd;
    i32 zoneOffsetMs = 0;
    bool dst = false, terminated = true;
    f64 start = kStart;
};

inline UhhPointHeader analogue(const std::string& name, u8 decimals, bool minMax = false, bool isDouble = false) {
    UhhPointHeader p;
    // Widens char by char, which is right for ASCII names only. buildFile() does the same with the
    // texts of a FileSpec.
    p.descriptor = std::u16string(name.begin(), name.end());
    p.units = u"degC";
    p.resolution = decimals;
    p.storage = {minMax, isDouble, static_cast<u8>(isDouble ? 8 : 4)};
    p.scale[0].spanLow = 0;
    p.scale[0].spanHigh = 100;
    return p;
}

inline UhhPointHeader digital(const std::string& name) {
    UhhPointHeader p = analogue(name, 0);
    p.pvFormatFlag = 1;
    p.closedText = u"On";
    p.openText = u"Off";
    return p;
}

// Twelve zero bytes, then each character as two bytes with the high one first, then a two-byte
// zero. "Hi" gives 12 + 4 + 2 = 18 bytes.
inline std::vector<u8> messageBody(const std::string& text) {
    std::vector<u8> body(12, 0);
    for (char c : text) {
        body.push_back(0);
        body.push_back(static_cast<u8>(c));
    }
    body.push_back(0);
    body.push_back(0);
    return body;
}

inline std::vector<u8> buildFile(const FileSpec& s) {
    UhhHistHeader hist;
    hist.mac = {0x00, 0x11, 0x22, 0xA1, 0xB2, 0xC3};
    UhhSegmentHeader seg;
    seg.name = u"Quill";
    seg.descriptor = std::u16string(s.group.begin(), s.group.end());
    seg.zone = std::u16string(s.zone.begin(), s.zone.end());
    seg.zoneOffsetMs = s.zoneOffsetMs;
    seg.dstStart = std::u16string(s.dstStart.begin(), s.dstStart.end());
    seg.dstEnd = std::u16string(s.dstEnd.begin(), s.dstEnd.end());
    seg.dstEnabled = s.dst ? 1 : 0;
    for (const auto& p : s.points) seg.pointTypes.push_back(p.type);
    const auto block = buildHeaderBlock(hist, seg, s.points, false);
    UhhFileEncoder enc(UhhLayout::from(s.points), false, 300);
    // The state is loaded before begin(): the values of the first row, and 0 for each alarm.
    enc.loadState(s.rows.front().values, std::vector<u8>(enc.layout().alarmCount(), 0));
    enc.begin({kUhhNumber, s.start, 8, 0, 0, 0}, block, nullptr, 8);
    // Goes through the whole list for each row, so events on the same row keep the order they have
    // in the FileSpec.
    const auto events = [&](int row) {
        for (const Event& e : s.events) {
            if (e.afterRow != row) continue;
            const f64 t = s.start + (row < 0 ? 0 : s.rows[static_cast<std::size_t>(row)].time);
            const std::u16string name(e.text.begin(), e.text.end());
            if (e.kind == Event::Message) enc.message(t, 1, messageBody(e.text));
            if (e.kind == Event::BatchStart) enc.batchStart(t, name, UhhBatchFields{{u"Batch"}, {name}});
            if (e.kind == Event::BatchStop) enc.batchStop(t, name);
        }
    };
    events(-1);
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        enc.sample(s.start + s.rows[i].time, s.rows[i].values);
        events(static_cast<int>(i));
    }
    // The end comes one tick after the last row. Without it the file simply stops after the last
    // record.
    if (s.terminated) enc.end(s.start + s.rows.back().time + 1, 0, false);
    return enc.take();
}

// A conversion host: captions in English, pauses counted, the route stoppable.
class Host : public AmCsvHost {
public:
    bool on = true;
    bool room = true;
    int pauses = 0;
    bool active() override { return on; }
    bool makeRoom(f64) override { return room; }
    void pause(int) override { ++pauses; }
    const char16be* caption(i8, i32) override { return nullptr; }
};

// Splits CSV text into rows of cells, doubled quotes undone; quotes are kept off the cells.
inline std::vector<std::vector<std::string>> parseCsv(const std::string& text, char sep) {
    // A row is added only at a line feed, so text after the last one is dropped: "a,b\nc" gives
    // one row. A carriage return is not removed and would stay in the row's last cell.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool inQuotes = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuotes) {
            // Tested before the closing quote, since both begin with the same character: "" inside
            // a quoted cell is one quote and the cell goes on.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell.push_back('"');
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                cell.push_back(c);
            }
        } else if (c == '"') {
            inQuotes = true;
        } else if (c == sep) {
            row.push_back(cell);
            cell.clear();
        } else if (c == '\n') {
            row.push_back(cell);
            rows.push_back(row);
            row.clear();
            cell.clear();
        } else {
            cell.push_back(c);
        }
    }
    return rows;
}

// A history file on a host folder mounted as /usb0 and its conversion into /usb0/CSV.
class Stick {
public:
    explicit Stick(u64 capacity = 0) {
        ios::iosReset();
        fs::create_directories(dir_.path() / "CSV");
        ios::iosMountFolder("/usb0", dir_.str(), capacity);
        formatter.getDateFormat(0);
        // The setup points into this very object, so a Stick must stay where it was made; a copy's
        // setup would still use the first one's formatter.
        setup.formatter = &formatter;
        target.folder = "/usb0/CSV";
    }
    // Runs before the members are destroyed, so the mount is gone before the folder behind it.
    ~Stick() { ios::iosReset(); }

    int convert(const std::vector<u8>& bytes, u64 limit = kAmNoLimit, i64 mtime = 0) {
        {
            // The inner block closes the stream, so all bytes are on disk before the file is
            // opened again. Each call replaces h.uhh but leaves the CSV folder alone, so files()
            // also shows what earlier conversions wrote.
            std::ofstream out(dir_.path() / "h.uhh", std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const int fd = ios::iosOpen("/usb0/h.uhh", O_RDONLY);
        const int st = generateCsv(fd, mtime, limit, target, setup, host);
        ios::iosClose(fd);
        return st;
    }
    // File name to contents, in name order.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path() / "CSV")) {
            // Binary mode keeps the line ends exactly as they were written.
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            out[e.path().filename().string()] = s.str();
        }
        return out;
    }
    const fs::path& path() const { return dir_.path(); }

    AM_TimeFormatter formatter;
    AM_CsvSetup setup;
    AmCsvTarget target;
    Host host;

private:
    testsupport::TempDir dir_;
};

}  // namespace csvtest
