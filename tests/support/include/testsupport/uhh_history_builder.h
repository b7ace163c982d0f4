#pragma once
// Builds group histories for the reader tests: files made by the codec's file encoder (the one the
// recording writer uses), named as the history manager names them, laid on a fake /history volume.
#include <memory>
#include <string>
#include <vector>

#include "history/uhh_file_codec.h"
#include "testsupport/fake_volume.h"

namespace historytest {

inline constexpr u32 kInstrument = 0x1A2B3C;
inline constexpr u8 kGroup = 4;

// The value of point p in the sample numbered k of a history.
inline f64 sampleValue(long k, std::size_t p) { return static_cast<f64>(k) * 0.5 + static_cast<f64>(p) * 100; }

struct FileSpec {
    u32 sequence = 0;
    f64 start = 8.0 * 1704067200;  // the file's start, absolute ticks
    i32 timeSegment = 0;
    f64 interval = 8;
    // From the virtual sample before the first (its reference) to the start; negative: one
    // interval, so that the first sample falls at the start.
    f64 lead = -1;
    long firstSample = 0;  // sample number of the first sample (values from sampleValue)
    int samples = 10;
    bool terminated = true;
    u8 mode = 0;
    std::string zone = "GMT";
    std::vector<std::pair<int, u32>> messages;  // after sample i, a message of that category
    // Sample i taken that many ticks after the grid point it was due at, as a late engine cycle
    // takes it: the grid points it passed are skipped, the next sample falls on the grid again.
    std::vector<std::pair<int, f64>> late;
};

// The time (absolute ticks) of each sample of a file.
std::vector<f64> sampleTimes(const FileSpec& spec);

class HistoryBuilder {
public:
    explicit HistoryBuilder(std::shared_ptr<FakeVolume> volume, std::vector<history::UhhPointHeader> points = {});

    // The file's bytes; spacing sets the distance between reference records.
    std::vector<u8> build(const FileSpec& spec, u32 spacing = 200) const;
    // Device path of the file of a sequence number, in its subdirectory as the manager lays it.
    static std::string path(u32 sequence, u8 group = kGroup);
    void put(const FileSpec& spec, u32 spacing = 200) const;
    void putBytes(u32 sequence, std::vector<u8> bytes) const;

    const std::vector<history::UhhPointHeader>& points() const { return points_; }
    std::size_t valueCount() const;

private:
    std::shared_ptr<FakeVolume> volume_;
    std::vector<history::UhhPointHeader> points_;
};

// Two float32 points, one float64 min/max point.
std::vector<history::UhhPointHeader> defaultPoints();

}  // namespace historytest
