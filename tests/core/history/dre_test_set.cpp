/*
 * Supplies test data for both ends of a recording: the header set and raw messages that go in, and
 * the records decoded from the files that come out. DreTestSet::fill() assembles the header set
 * from its parts, and the size of reference sets the point count in them. The message builders
 * share no state with the set, so a caller passes the group and generation that match it. Each
 * works on a zeroed buffer, stamps the common header through header() and returns the bytes.
 */
#include "dre_test_set.h"

#include <cstring>

#include "strings/unicode.h"

namespace historytest {
namespace {

// Overwrites the start of m with the header. It grows a buffer that is too short but never shrinks
// one, so a body already placed behind the header stays.
void header(Bytes& m, u8 type, u16 generation, u8 group, f64 time) {
    DRE_MSG_HDR_T h{};
    h.type = type;
    h.generation = generation;
    h.group = group;
    h.time = time;
    m.resize(std::max(m.size(), sizeof h));
    std::memcpy(m.data(), &h, sizeof h);
}

template <std::size_t N>
void put(char16be (&field)[N], const std::string& s) {
    // One unit more than the text, for the terminating zero.
    std::vector<char16be> w(s.size() + 1);
    unicode_fromAscii(w.data(), s.c_str());
    dreCopyText(field, N, w.data());
}

std::vector<char16be> wide(const std::string& s) {
    std::vector<char16be> w(s.size() + 1);
    unicode_fromAscii(w.data(), s.c_str());
    return w;
}

}  // namespace

DRE_HIST_HDR_T DreTestSet::hist() const {
    DRE_HIST_HDR_T h;
    const u8 mac[6] = {0x00, 0x0E, 0x8C, 0x12, 0x34, 0x56};
    std::memcpy(h.mac, mac, 6);
    return h;
}

DRE_SEG_HDR_T DreTestSet::segment() const {
    DRE_SEG_HDR_T s;
    s.group = group;
    s.status = status;
    s.startTime = start;
    s.lead = interval;
    s.timeSegment = timeSegment;
    s.samplesPerFlush = 1;
    s.intervalA = s.intervalB = interval;
    put(s.version, "V2.43");
    put(s.name, "Plant");
    put(s.descriptor, descriptor);
    put(s.language, "EN");
    put(s.country, "GB");
    put(s.zone, "GMT");
    // One type entry per reference value, so the segment agrees with the points that fill() adds.
    s.pointTypes.assign(reference.size(), 0);
    return s;
}

DRE_PT_HDR_T DreTestSet::point(std::size_t i) const {
    DRE_PT_HDR_T p;
    p.group = group;
    p.number = static_cast<u16>(i);
    p.scale[0].spanHigh = p.scale[1].spanHigh = 100;
    // The number counts from 0 but the text from 1: i = 0 gives number 0 and "Point 1".
    put(p.descriptor, "Point " + std::to_string(i + 1));
    put(p.units, "degC");
    return p;
}

DRE_REF_PV_T DreTestSet::refPv() const {
    DRE_REF_PV_T r;
    r.group = group;
    for (const PointValue& v : reference) r.values.push_back({v.value, v.status, v.pointState, {}});
    return r;
}

DRE_REF_ALM_T DreTestSet::refAlm() const {
    DRE_REF_ALM_T r;
    r.group = group;
    // Two alarm bytes per point, all zero: 3 points give 6 bytes.
    r.alarms.assign(reference.size() * 2, 0);
    return r;
}

// Replaces the group's segment and reference entries. Of the points only the first
// reference.size() are written; entries beyond them keep what an earlier fill left.
void DreTestSet::fill(DRE_INST_HDR_T& set) const {
    set.hist = hist();
    set.segments[group] = std::make_unique<DRE_SEG_HDR_T>(segment());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        set.groupPoints[set.at(group, static_cast<u16>(i))] = 1;
        set.points[set.at(group, static_cast<u16>(i))] = std::make_unique<DRE_PT_HDR_T>(point(i));
    }
    set.refValues[group] = std::make_unique<DRE_REF_PV_T>(refPv());
    set.refAlarms[group] = std::make_unique<DRE_REF_ALM_T>(refAlm());
}

Bytes plainMsg(u8 type, u16 generation, u8 group, f64 time, std::size_t length) {
    // Room for a whole header even when length is shorter; the resize below then cuts it, which
    // yields a truncated message.
    Bytes m(std::max(length, sizeof(DRE_MSG_HDR_T)), 0);
    header(m, type, generation, group, time);
    m.resize(length);
    return m;
}

Bytes sampleMsg(u16 generation, u8 group, f64 time, const std::vector<PointValue>& values) {
    Bytes m(dreSampleLength(values.size()), 0);
    header(m, DRE_MSG_SAMPLE, generation, group, time);
    for (std::size_t i = 0; i < values.size(); ++i) {
        DRE_MSG_PV_ETC_T v{values[i].value, values[i].status, values[i].pointState, {}};
        std::memcpy(m.data() + sizeof(DRE_MSG_HDR_T) + i * sizeof v, &v, sizeof v);
    }
    return m;
}

Bytes alarmsMsg(u16 generation, u8 group, f64 time, const std::vector<u8>& states) {
    Bytes m(dreAlarmsLength(states.size()), 0);
    header(m, DRE_MSG_ALARMS, generation, group, time);
    std::memcpy(m.data() + sizeof(DRE_MSG_HDR_T), states.data(), states.size());
    return m;
}

Bytes messageMsg(u16 generation, u8 group, f64 time, f64 since, u32 category, const std::string& text) {
    // The body is a 4-byte category and 2 bytes per character, without a terminator: "Hi" takes 4
    // + 2 * 2 = 8 bytes.
    Bytes body(4 + 2 * text.size());
    store_be<u32>(body.data(), category);
    // The cast to u8 keeps a character above 0x7F from being sign-extended: 0xE9 is stored as
    // 0x00E9, not 0xFFE9.
    for (std::size_t i = 0; i < text.size(); ++i) store_be<u16>(body.data() + 4 + 2 * i, static_cast<u8>(text[i]));
    Bytes m(dreMessageLength(body.size()), 0);
    header(m, DRE_MSG_MESSAGE, generation, group, time);
    std::memcpy(m.data() + offsetof(DRE_MSG_MESSAGE_T, sinceLastSample), &since, sizeof since);
    // Counts bytes, category included, not characters. It must fit 16 bits, so text may have at
    // most 32765 characters.
    const u16 length = static_cast<u16>(body.size());
    std::memcpy(m.data() + offsetof(DRE_MSG_MESSAGE_T, length), &length, sizeof length);
    std::memcpy(m.data() + offsetof(DRE_MSG_MESSAGE_T, message), body.data(), body.size());
    return m;
}

Bytes recStatusMsg(u16 generation, u8 group, f64 time, f64 since, u8 status) {
    DRE_MSG_RECSTATUS_T r{};
    Bytes m(sizeof r, 0);
    header(m, DRE_MSG_RECSTATUS, generation, group, time);
    // Reads the stamped header back into the struct, so that copying the whole struct out again
    // keeps it.
    std::memcpy(&r, m.data(), sizeof r);
    r.sinceLastSample = since;
    r.status = status;
    std::memcpy(m.data(), &r, sizeof r);
    return m;
}

Bytes batchStartMsg(u16 generation, u8 group, f64 time, const std::string& name, bool byName,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
    DreBatch b;
    b.startTime = time;
    b.fileByName = byName ? 1 : 0;
    b.name = wide(name);
    for (const auto& [n, v] : fields) {
        b.fieldNames.push_back(wide(n));
        b.fieldValues.push_back(wide(v));
    }
    Bytes m(8 + kDreBatchDataCopy, 0);
    const std::size_t used = dreBatchPack(b, std::span<u8>(m.data() + 8, kDreBatchDataCopy));
    // Cuts the unused rest of the pack area, so the message ends with the packed data.
    m.resize(8 + used);
    // Stamped last: where the header reaches past byte 8, its bytes replace the packed ones.
    header(m, DRE_MSG_BATCH_START, generation, group, time);
    return m;
}

Bytes batchStopMsg(u16 generation, u8 group, f64 time, const std::string& name) {
    DRE_MSG_BATCH_STOP_T s{};
    Bytes m(sizeof s, 0);
    header(m, DRE_MSG_BATCH_STOP, generation, group, time);
    std::memcpy(&s, m.data(), sizeof s);
    put(s.name, name);
    std::memcpy(m.data(), &s, sizeof s);
    return m;
}

// Collects records until the decoder returns anything but Ok. That code goes to stop if given, and
// the records read before it are returned either way.
std::vector<history::UhhRecord> records(std::span<const u8> file, history::HistError* stop) {
    history::UhhFileDecoder d(file);
    std::vector<history::UhhRecord> out;
    history::UhhRecord r;
    history::HistError e;
    while ((e = d.next(&r)) == history::HistError::Ok) out.push_back(r);
    if (stop != nullptr) *stop = e;
    return out;
}

std::vector<u16> ids(std::span<const u8> file) {
    std::vector<u16> out;
    // The code that ended the decoding is dropped here; a test that needs it calls records() with
    // stop.
    for (const auto& r : records(file)) out.push_back(r.id);
    return out;
}

}  // namespace historytest
