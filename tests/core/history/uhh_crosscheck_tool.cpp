// Helper of the Python cross-check: "write FILE" writes a file with our encoder; "decode FILE..."
// prints every record our decoder reads from each FILE, one line each, in the dump format that
// uhh_decode.py prints too, and after each file a line with the reason its valid data ended.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "history/uhh_file_codec.h"

using namespace history;

namespace {

// Seventeen significant digits are enough to read a double back to the same bits, so two equal
// lines mean equal values: 0.1 prints as 0.10000000000000001. A float argument widens to f64
// exactly first.
std::string num(f64 v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

std::string hex(const u8* data, std::size_t n) {
    std::string s;
    char buffer[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
        s += buffer;
    }
    // An empty run prints as "-", so a field keeps its place and a line still splits at its
    // spaces.
    return s.empty() ? "-" : s;
}
std::string hex(const std::vector<u8>& v) { return hex(v.data(), v.size()); }

// Each UTF-16 code unit becomes four hex digits, so spaces, commas or unpaired surrogates in a
// name cannot upset the line. The leading "u" marks even an empty string: u"42" gives u00340032
// and u"" gives u.
std::string text(const std::u16string& t) {
    std::string s = "u";
    char buffer[8];
    for (char16_t c : t) {
        std::snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(c));
        s += buffer;
    }
    return s;
}

// An empty s means no item has been added yet, so items must not be empty themselves: the comma
// after an empty first item would be lost. The callers here pass numbers, text() or hex(), which
// return at least one character.
void appendItem(std::string& s, const std::string& item) {
    if (!s.empty()) s += ',';
    s += item;
}

std::string list(const std::vector<u8>& v) {
    std::string s;
    for (u8 b : v) appendItem(s, std::to_string(b));
    return s.empty() ? "-" : s;
}

// A list holding one empty string prints "u", while a list without strings prints "-"; the two
// stay distinct.
std::string texts(const std::vector<std::u16string>& v) {
    std::string s;
    for (const auto& t : v) appendItem(s, text(t));
    return s.empty() ? "-" : s;
}

std::string scale(const UhhPointScale& s) {
    return std::to_string(s.colour) + "/" + num(s.spanLow) + "/" + num(s.spanHigh) + "/" + num(s.zoneLow) + "/" +
           num(s.zoneHigh) + "/" + std::to_string(s.scaleType) + "/" + std::to_string(s.majorDivisions);
}

// Prints the stored bytes of each value, not a converted number, so a difference in encoding shows
// even where the numbers would look the same.
std::string images(const UhhFileDecoder& d) {
    std::string s;
    std::size_t v = 0;
    for (const auto& p : d.layout().points) {
        // v runs over the values while p runs over the points: a min/max point owns two
        // neighbouring values, any other one. With the second of three points min/max, the points
        // take values 0, then 1 and 2, then 3.
        for (int k = 0; k < (p.storage.minMax ? 2 : 1); ++k, ++v)
            appendItem(s, hex(d.state().values[v].data(), p.storage.n));
    }
    return s.empty() ? "-" : s;
}

std::string stateDump(const UhhFileDecoder& d) {
    return " values=" + images(d) + " statuses=" + list(d.state().statuses) + " points=" + list(d.state().pointStates) +
           " alarms=" + list(d.state().alarms);
}

// Some fields come from the decoder's running state rather than from rec, so this must be called
// right after the next() that filled rec and before another one. A body that matches no branch
// prints its offset and id alone.
std::string dump(const UhhRecord& rec, const UhhFileDecoder& d) {
    std::string s = std::to_string(rec.offset) + " " + std::to_string(rec.id);
    if (auto* h = std::get_if<UhhFileHeader>(&rec.body)) {
        s += " uhh=" + std::to_string(h->uhhNumber) + " start=" + num(h->start) + " lead=" + num(h->lead) +
             " segment=" + std::to_string(h->timeSegment) + " seq=" + std::to_string(h->sequence) +
             " mode=" + std::to_string(h->mode);
    } else if (auto* e = std::get_if<UhhFileEnd>(&rec.body)) {
        s += " ref=" + std::to_string(e->referenceBack) + " end=" + num(e->end) + " next=" + num(e->next) +
             " msg=" + std::to_string(e->messageBack) + " mode=" + std::to_string(e->mode);
    } else if (auto* h = std::get_if<UhhHistHeader>(&rec.body)) {
        s += " version=" + text(h->version) + " value=" + std::to_string(h->value) + " mac=" + hex(h->mac.data(), 6) +
             " group=" + std::to_string(h->group) + " epoch=" + std::to_string(h->epochYear) +
             " tps=" + std::to_string(h->ticksPerSecond);
    } else if (auto* g = std::get_if<UhhSegmentHeader>(&rec.body)) {
        s += " version=" + text(g->version) + " nameflag=" + std::to_string(g->nameFlag) + " name=" + text(g->name) +
             " descriptor=" + text(g->descriptor) + " third=" + text(g->third) + " types=" + list(g->pointTypes) +
             " a=" + std::to_string(g->intervalA) + " b=" + std::to_string(g->intervalB) +
             " zero=" + std::to_string(g->zero) + " language=" + text(g->language) + " country=" + text(g->country) +
             " zone=" + text(g->zone) + " offset=" + std::to_string(g->zoneOffsetMs) + " dst=" + text(g->dstStart) +
             "," + text(g->dstEnd) + "," + std::to_string(g->dstEnabled) + " grid=" + std::to_string(g->gridType) +
             "/" + std::to_string(g->majorDivisions) + "/" + std::to_string(g->minorDivisions) + "/" +
             std::to_string(g->chartScaleType) + " chart=";
        // Each chart entry is closed by a semicolon, not separated by one, so the number of
        // entries can be counted from the line.
        for (const auto& c : g->chart)
            s += num(c.spanLow) + "/" + num(c.spanHigh) + "/" + num(c.zoneLow) + "/" + num(c.zoneHigh) + ";";
    } else if (auto* p = std::get_if<UhhPointHeader>(&rec.body)) {
        s += " number=" + std::to_string(p->number) + " pvflag=" + std::to_string(p->pvFormatFlag) +
             " a=" + scale(p->scale[0]) + " b=" + scale(p->scale[1]) + " storage=" + std::to_string(p->storage.byte()) +
             " offset=" + num(p->offset) + " format=" + std::to_string(p->pvFormat) + "/" +
             std::to_string(p->resolution) + " texts=" + texts({p->descriptor, p->units, p->closedText, p->openText}) +
             " alarmtypes=" + list(p->alarmTypes) + " minor=" + std::to_string(p->minorA) + "/" +
             std::to_string(p->minorB);
    } else if (auto* c = std::get_if<UhhIntervalChange>(&rec.body)) {
        s += " size=" + num(c->size);
    } else if (auto* r = std::get_if<UhhReference>(&rec.body)) {
        // The record supplies its times and the distance back; the values, statuses, point states
        // and alarms are read from the decoder's state.
        s += " back=" + std::to_string(r->back) + " time=" + num(r->time) + " interval=" + num(r->interval) +
             " since=" + num(r->sinceLast) + stateDump(d);
    } else if (auto* a = std::get_if<UhhAlarmStat>(&rec.body)) {
        s += " time=" + num(a->time) + " alarms=" + list(a->states);
    } else if (auto* a = std::get_if<UhhAlarmChange>(&rec.body)) {
        // The record's own part printed here is the time and the index; the full alarm list is the
        // decoder's state, unlike the branch above, which prints the states the record carries.
        s += " time=" + num(a->time) + " index=" + std::to_string(a->index) + " alarms=" + list(d.state().alarms);
    } else if (auto* m = std::get_if<UhhMessage>(&rec.body)) {
        s += " time=" + num(m->time) + " body=" + hex(m->body) + " back=" + std::to_string(m->previousBack) +
             " category=" + std::to_string(m->category);
    } else if (auto* b = std::get_if<UhhBatchStart>(&rec.body)) {
        s += " time=" + num(b->time) + " name=" + text(b->name) + " names=" + texts(b->fields.names) +
             " values=" + texts(b->fields.values);
    } else if (auto* b = std::get_if<UhhBatchStop>(&rec.body)) {
        s += " time=" + num(b->time) + " name=" + text(b->name);
    } else if (auto* b = std::get_if<UhhBatchHeader>(&rec.body)) {
        s += " byname=" + std::to_string(b->byName) + " start=" + num(b->start) +
             " segment=" + std::to_string(b->timeSegment) + " name=" + text(b->name) +
             " names=" + texts(b->fields.names) + " values=" + texts(b->fields.values);
    } else if (auto* m = std::get_if<UhhMessageRef>(&rec.body)) {
        s += " back=" + std::to_string(m->messageBack) + " time=" + num(m->time);
    } else if (auto* smp = std::get_if<UhhSampleRecord>(&rec.body)) {
        // The values are the stored images from the decoder's state, not the numbers in smp, while
        // the statuses and point states are the record's own.
        s += " time=" + num(smp->time) + " values=" + images(d) + " statuses=" + list(smp->statuses) +
             " points=" + list(smp->pointStates);
    }
    return s;
}

const char* reason(HistError e) {
    switch (e) {
        case HistError::End: return "end";
        case HistError::Truncated: return "truncated";
        case HistError::BadEscape: return "bad-escape";
        case HistError::BadChecksum: return "bad-checksum";
        // Any other code, BadRecord among them, shares this word, so a new error needs its own
        // case to be told apart in the dump.
        default: return "bad-record";
    }
}

void decodeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A path that cannot be opened leaves data empty.
    const std::vector<u8> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    UhhFileDecoder d(data);
    UhhRecord rec;
    HistError st;
    while ((st = d.next(&rec)) == HistError::Ok) std::printf("%s\n", dump(rec, d).c_str());
    std::printf("stop %s %llu\n", reason(st), static_cast<unsigned long long>(d.validEnd()));
}

// A file with every record type, escapes in many fields, min/max and float64 points.
int writeFile(const char* path) {
    std::vector<UhhPointHeader> points(4);
    points[0].storage = {false, false, 4};
    points[1].storage = {true, false, 3};
    points[1].offset = 250.5;
    points[2].storage = {false, true, 8};
    points[2].type = 1;
    points[3].storage = {false, true, 5};
    points[3].type = 3;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The numbers run 254, 255, 256, 257, so they cross from one byte into two.
        points[i].number = static_cast<u16>(0xFE + i);
        points[i].descriptor = u"\u00FEPoint";
        points[i].units = u"\u00B0C";
        points[i].scale[0] = {0xFF, -10, 254.0, 0.5f, 99.5f, 1, 10};
        points[i].alarmTypes = {3, 8};
    }
    UhhHistHeader hist;
    hist.mac = {0x02, 0xFE, 0xFF, 0x1A, 0x2B, 0x3C};
    hist.group = 4;
    UhhSegmentHeader seg;
    seg.name = u"Plant \u00FF";
    seg.descriptor = u"Boiler 1";
    // Copied once the types are set above, in point order, so the segment header agrees with the
    // point headers.
    for (const auto& p : points) seg.pointTypes.push_back(p.type);
    seg.intervalA = 8;
    seg.intervalB = 254;
    seg.zoneOffsetMs = -3600000;
    seg.dstStart = u"2,-1,1,3600000";
    seg.dstEnd = u"9,-1,1,7200000";
    // The outer ranges are far beyond a 32-bit float, 3.4e38f lies just below the largest one, and
    // a kept sign on -0.0f prints as "-0".
    seg.chart[1] = {-1e300, 1e-300, -0.0f, 3.4e38f};
    UhhFileEncoder enc(UhhLayout::from(points), false);
    // Sized from the encoder's own layout, since a min/max point needs two entries and the count
    // is not that of the points.
    std::vector<UhhValueIn> values(enc.layout().valueCount());
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = {static_cast<f64>(v) * 1.25, 0, 4};
    enc.loadState(values, std::vector<u8>(enc.layout().alarmCount(), 0));
    const UhhBatchHeader batch{1, 12345678, -2, u"Batch\u00FE", {{u"Lot", u"Op"}, {u"42", u""}}};
    f64 t = 1.7e10;
    enc.begin({kUhhNumber, t, 3, 254, 0xFEFFFE, 0}, buildHeaderBlock(hist, seg, points, false), &batch, 8);
    std::vector<u8> alarms(enc.layout().alarmCount(), 0);
    for (int i = 0; i < 1500; ++i) {
        // Each 50 samples advance 48 * 8 + 11 + 5 = 400, so the mean step stays 8. From i % 50 ==
        // 17 until 33 the times run 3 late against the even grid, and the short step brings them
        // back.
        t += (i % 50 == 17) ? 11 : (i % 50 == 33 ? 5 : 8);
        for (std::size_t v = 0; v < values.size(); ++v) {
            // About a third of the values move in each sample, in both directions: for v = 0 the
            // change is +0.1 at i = 0 and 0.1 - 0.42 = -0.32 at i = 6.
            if ((i + v) % 3 == 0) values[v].value += 0.1 * static_cast<f64>(v + 1) - 0.07 * (i % 7);
            if ((i * 7 + v) % 23 == 0) values[v].status = static_cast<u8>(i % 256);
            if ((i + v) % 31 == 0) values[v].pointState = static_cast<u8>(4 | (i % 4));
        }
        enc.sample(t, values);
        if (i % 40 == 5) {
            // One entry changes per call here. At i = 45, and every 360 samples after it, the
            // block below runs too, giving two alarm calls at the same time.
            alarms[i % alarms.size()] ^= 1;
            enc.alarms(t, alarms);
        }
        if (i % 90 == 45) {
            // Can change two entries in one call; index 1 needs a layout with at least two alarms.
            alarms[1] = 3;
            alarms[alarms.size() - 1] ^= 3;
            enc.alarms(t, alarms);
        }
        if (i % 60 == 7 && i < 300) {
            std::vector<u8> body = {0, 1, 0x42, 0x78, 0xFE, 0xFF, 0, 0, 0, 0, 0, 4, 0, 'H', 0, 0xFE, 0, 0};
            // The messages fall at i = 7, 67, 127, 187 and 247. The 18 bytes above grow by i, to
            // 25, 85, 145, 205 and 265, so the last is longer than one byte can count.
            body.resize(body.size() + static_cast<std::size_t>(i % 300), 0xFD);
            enc.message(t, 128, body);
        }
        if (i % 111 == 3) {
            enc.lostData();
            // The second call follows with no sample between, so repeated loss marks are exercised
            // too.
            enc.lostData();
        }
        // The batch given to begin() ends after sample 400 and the next starts after sample 401,
        // which leaves that one sample between them. "Next" gets no stop before the file ends.
        if (i == 400) enc.batchStop(t, u"");
        if (i == 401) enc.batchStart(t, u"Next", {{u"A"}, {u"\u00FF"}});
    }
    // The end lies 3 after the last sample, short of a full step: 1.7e10 + 30 * 400 + 3 =
    // 17000012003. The bytes are taken only after it.
    enc.end(t + 3, 3, false);
    const std::vector<u8> bytes = enc.take();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) return writeFile(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "decode") == 0) {
        for (int i = 2; i < argc; ++i) decodeFile(argv[i]);
        // The status is 0 however the files ended; the caller must read each file's stop line.
        return 0;
    }
    // Goes to stderr, so stdout carries dump lines only, and the status 2 differs from the 1 of a
    // failed write.
    std::fprintf(stderr, "usage: %s write FILE | decode FILE...\n", argv[0]);
    return 2;
}
