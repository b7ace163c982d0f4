/*
 * Encodes history files from a FileSpec and stores them in a fake volume, so tests can read files
 * with known contents. build() makes the header block from the points, gets the times from
 * sampleTimes() and feeds samples and messages to the encoder; put() stores the result under
 * path(). Sample values are computed from the sample number and point index, so a test can work
 * out what to expect.
 */
#include "testsupport/uhh_history_builder.h"

#include <cstdio>

using namespace history;

namespace historytest {

std::vector<UhhPointHeader> defaultPoints() {
    std::vector<UhhPointHeader> points(3);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].number = static_cast<u16>(i);
        points[i].descriptor = u"Point";
    }
    points[1].storage.n = 3;
    points[1].offset = 250;
    points[2].storage = {true, true, 8};
    return points;
}

// Late samples don't shift the grid; due times they overrun are skipped. With start 1000, interval
// 100, a negative lead and sample 1 late by 250, three samples fall at 1000, 1350 and 1400. The
// interval must be above zero, or the catch-up loop never ends.
std::vector<f64> sampleTimes(const FileSpec& spec) {
    std::vector<f64> times;
    f64 due = spec.start - (spec.lead < 0 ? spec.interval : spec.lead) + spec.interval;
    for (int i = 0; i < spec.samples; ++i) {
        f64 t = due;
        for (const auto& [sample, ticks] : spec.late) {
            if (sample == i) t += ticks;
        }
        times.push_back(t);
        while (due <= t) due += spec.interval;
    }
    return times;
}

HistoryBuilder::HistoryBuilder(std::shared_ptr<FakeVolume> volume, std::vector<UhhPointHeader> points)
    : volume_(std::move(volume)), points_(points.empty() ? defaultPoints() : std::move(points)) {}

std::size_t HistoryBuilder::valueCount() const { return UhhLayout::from(points_).valueCount(); }

std::vector<u8> HistoryBuilder::build(const FileSpec& spec, u32 spacing) const {
    UhhHistHeader hist;
    hist.group = kGroup;
    UhhSegmentHeader seg;
    seg.descriptor = u"Boiler";
    seg.zone = std::u16string(spec.zone.begin(), spec.zone.end());
    for (const auto& p : points_) seg.pointTypes.push_back(p.type);
    seg.intervalA = seg.intervalB = static_cast<u32>(spec.interval);
    const auto block = buildHeaderBlock(hist, seg, points_, false);
    UhhFileEncoder enc(UhhLayout::from(points_), false, spacing);
    auto values = [&](long k) {
        std::vector<UhhValueIn> v;
        for (std::size_t p = 0; p < points_.size(); ++p) {
            // Sample 31 gets 2 and 5 after its value, as 31 % 7 is 3 and 31 % 5 is 1; sample 0
            // gets 0 and 4.
            v.push_back({sampleValue(k, p), static_cast<u8>(k % 7 == 3 ? 2 : 0), static_cast<u8>(4 | (k % 5 == 1))});
            if (points_[p].storage.minMax) v.push_back({sampleValue(k, p) - 1, 0, 4});
        }
        return v;
    };
    // The first reference record shows the sample before the file's first one.
    enc.loadState(values(spec.firstSample - 1), std::vector<u8>(enc.layout().alarmCount(), 0));
    const f64 lead = spec.lead < 0 ? spec.interval : spec.lead;
    enc.begin({kUhhNumber, spec.start, lead, spec.timeSegment, spec.sequence, spec.mode}, block, nullptr,
              spec.interval);
    std::size_t nextMessage = 0;
    const std::vector<f64> times = sampleTimes(spec);
    for (int i = 0; i < spec.samples; ++i) {
        const f64 t = times[static_cast<std::size_t>(i)];
        enc.sample(t, values(spec.firstSample + i));
        // Messages must be sorted by sample index: one whose sample has passed stops this cursor,
        // and those after it are not written.
        for (; nextMessage < spec.messages.size() && spec.messages[nextMessage].first == i; ++nextMessage) {
            const std::vector<u8> body = {0, 1, 0x40, 0, 0, static_cast<u8>(i), 0, 0, 0, 0};
            enc.message(t, spec.messages[nextMessage].second, body);
        }
    }
    // Ends one tick after the last sample, or after start minus lead when there are none.
    if (spec.terminated) enc.end((times.empty() ? spec.start - lead : times.back()) + 1, spec.mode, false);
    return enc.take();
}

// A folder holds 32 sequences: 70 goes into the folder for 64, so the folder name ends in 000040
// and the file name in 000046.
std::string HistoryBuilder::path(u32 sequence, u8 group) {
    char name[96];
    std::snprintf(name, sizeof name, "%06X30%02X%06X/Boiler~20240101_%06X30%02X%06X.uhh", kInstrument, group,
                  sequence & ~31u, kInstrument, group, sequence);
    return name;
}

void HistoryBuilder::put(const FileSpec& spec, u32 spacing) const {
    volume_->put(path(spec.sequence), build(spec, spacing));
}

void HistoryBuilder::putBytes(u32 sequence, std::vector<u8> bytes) const {
    volume_->put(path(sequence), std::move(bytes));
}

}  // namespace historytest
