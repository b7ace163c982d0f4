#pragma once
// The reader's index of one group history: one slice per .uhh file, segments of slices whose files
// follow each other without a gap in their sequence numbers, and the header records each segment
// was written with. Times are ticks of 125 ms on the group's pseudo-time axis once placed.
#include <cfloat>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/uhh_group.h"

namespace history {

// The status byte of every history read; the history request protocol carries it as it stands.
enum class UhhStatus : u8 {
    Ok = 0,
    BadCommand = 3,   // target or command not defined
    NotFound = 4,     // no navigator manager, or no navigator with the handle
    ShortBuffer = 6,  // the reply does not fit; also a parameter out of range
    Larger = 7,       // the reply needs the size given; repeat with command 2
    NoMemory = 8,
    NoHistory = 16,
    Unreadable = 17,  // cannot be opened, positioned or read; or a backward walk reached the file's start
    EndOfData = 18,   // a cut final record, the end record, or no reference record
    Corrupt = 19,
};

// The history header (record 258) as the group history keeps it.
using UhhHistHdr = UhhHistHeader;

// The segment header (record 259 and one point header per point), with what walking needs.
struct UhhSegHdr {
    std::optional<UhhSegmentHeader> details;  // none once stripped
    std::vector<UhhPointHeader> points;       // texts and alarm types dropped by strip()
    UhhLayout layout;
    u16 totalAlarms = 0;
    f64 intervalA = 0, intervalB = 0;  // milliseconds

    u16 numPoints() const { return static_cast<u16>(points.size()); }
    // Frees the details and the points' texts; the value layout stays.
    void strip();
    // Same point count and the same value count in every point.
    bool sameValueShape(const UhhSegHdr& other) const;
};

enum class UhhSliceState : u8 { NotRead = 0, Empty = 1, Readable = 2, Complete = 3, Corrupt = 4, Unreadable = 5 };

class UhhGroupHist;
struct UhhSegment;

inline constexpr f64 kUhhNoStart = DBL_MIN;  // a slice's start and earliest time before reading
inline constexpr f64 kUhhNoEnd = DBL_MAX;    // its end and latest time before reading

struct UhhSlice {
    UhhSegment* segment = nullptr;
    std::list<UhhSlice>::iterator self;
    std::string path;
    u32 sequence = 0;
    UhhSliceState state = UhhSliceState::NotRead;
    f64 start = kUhhNoStart, leader = 0, earliest = kUhhNoStart;
    f64 end = kUhhNoEnd, trailer = 0, latest = kUhhNoEnd;
    f64 offset = 0;  // pseudo-time minus clock time
    i32 timeSegment = 0;
    bool hasLeader = false, hasTrailer = false, first = false, last = false;
    u8 revision = 0;  // the UHH number byte of the file header
    u64 fileSize = 0;
    u64 lastReference = 0;
    u64 lastMessage = 0;  // 0: the file holds no message record
    bool terminated = false;
    u8 startMode = 0, endMode = 0;

    bool readable() const { return state == UhhSliceState::Readable || state == UhhSliceState::Complete; }
    // Skipped by time conversions and walks.
    bool skipped() const {
        return state == UhhSliceState::Empty || state == UhhSliceState::Corrupt || state == UhhSliceState::Unreadable;
    }
};

struct UhhSegment {
    UhhGroupHist* hist = nullptr;
    std::list<UhhSegment>::iterator self;
    std::list<UhhSlice> slices;
    std::unique_ptr<UhhSegHdr> header;  // from the segment's first readable file
};

// Told of every slice a refresh drops, so that whoever stands on it (a walker) lets go first.
class UhhSliceObserver {
public:
    virtual void sliceDeleted(const UhhSlice* slice) = 0;

protected:
    ~UhhSliceObserver() = default;
};

// Revisions of the file format gate fields; test-mode files carry the number 0 with every field.
inline u8 uhhEffectiveRevision(u8 revision) { return revision == 0 ? kUhhNumber : revision; }

}  // namespace history
