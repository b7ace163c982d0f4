#pragma once
// A small header set and the recording messages of the engine, as bytes the way "DREQ" carries
// them, for the writer and task tests.
#include <span>
#include <string>
#include <vector>

#include "history/dre_header_set.h"
#include "history/dre_messages.h"
#include "history/uhh_file_codec.h"

namespace historytest {

using Bytes = std::vector<u8>;

struct PointValue {
    f64 value = 0;
    u8 status = 0;
    u8 pointState = 4;
};

// Group g recording `points` I/O points (slots 0..points-1) at `interval` ticks from `start`.
struct DreTestSet {
    u8 group = 0;
    f64 start = 8.0 * 1704067200;  // 2024-01-01 in ticks
    u32 interval = 8;
    u8 status = 3;
    i32 timeSegment = 0;  // of the clock, advanced by every clock change
    std::string descriptor = "Boiler";
    std::vector<PointValue> reference;  // one per point

    DRE_HIST_HDR_T hist() const;
    DRE_SEG_HDR_T segment() const;
    DRE_PT_HDR_T point(std::size_t i) const;
    DRE_REF_PV_T refPv() const;
    DRE_REF_ALM_T refAlm() const;
    // Fills slot entries of the header set for the group (generation left as it is).
    void fill(DRE_INST_HDR_T& set) const;
};

Bytes sampleMsg(u16 generation, u8 group, f64 time, const std::vector<PointValue>& values);
Bytes alarmsMsg(u16 generation, u8 group, f64 time, const std::vector<u8>& states);
Bytes messageMsg(u16 generation, u8 group, f64 time, f64 since, u32 category, const std::string& text);
Bytes recStatusMsg(u16 generation, u8 group, f64 time, f64 since, u8 status);
Bytes batchStartMsg(u16 generation, u8 group, f64 time, const std::string& name, bool byName,
                    const std::vector<std::pair<std::string, std::string>>& fields);
Bytes batchStopMsg(u16 generation, u8 group, f64 time, const std::string& name);
Bytes plainMsg(u8 type, u16 generation, u8 group, f64 time, std::size_t length);

// Every record of a file.
std::vector<history::UhhRecord> records(std::span<const u8> file, history::HistError* stop = nullptr);
std::vector<u16> ids(std::span<const u8> file);

}  // namespace historytest
