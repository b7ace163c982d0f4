#pragma once
// UhhWalker walks one group history across its slices: it owns one file walker, moves it from file
// to file when a walk runs off either end of a file, positions it by pseudo-time anywhere in the
// history, and counts in the data item what happens at file boundaries (segment changes, clock
// steps and jumps, recording-mode changes, gaps).
#include <memory>
#include <optional>

#include "history/uhh_file_walker.h"
#include "history/uhh_group_hist.h"

namespace history {

class UhhWalker final : public UhhSliceObserver {
public:
    // Walks data (with messages when asked).
    UhhWalker(UhhGroupHist* hist, UhhDataItem* item, bool messages);
    // Walks messages only.
    UhhWalker(UhhGroupHist* hist, UhhMessageItem* message);

    UhhStatus moveToFile(UhhSlice* slice);
    UhhStatus nextDataRecord(ENUM_UhhWalkCode* code, f64 limit);
    UhhStatus prevDataRecord(ENUM_UhhWalkCode* code, f64 limit, bool peek);
    UhhStatus prevMsgRecord(ENUM_UhhWalkCode* code, f64 limit);
    UhhStatus setTix(int* segmentsCrossed, f64 t);
    UhhStatus setTixEarliest(f64* out);
    UhhStatus setTixLatest(f64* out);
    void setMessageAcquisition(bool on);
    void setMessageFilter(u32 mask);
    // A refresh dropped the slice: let go of it when standing on it.
    void sliceDeleted(const UhhSlice* slice) override;
    const UhhSegHdr* getSegHdr() const { return segHdr_.get(); }
    UhhSlice* currentSlice() const { return current_; }
    bool inLeader() const { return decoder_.leader(); }
    bool inTrailer() const { return decoder_.trailer(); }
    // The time of the sample in force where the walk stands; none in a file's leader (before its
    // reference, where no sample of the file is in force) or without a file.
    std::optional<f64> sampleInForce() const;

private:
    // The neighbouring readable slice; counts a segment change when one is crossed.
    UhhSlice* neighbour(UhhSlice* from, bool forward, int* crossed);
    void countBoundary(const UhhSlice& earlier, const UhhSlice& later, bool forward);

    UhhGroupHist* hist_;
    UhhDataItem* item_ = nullptr;
    bool messages_ = false;
    bool data_ = false;
    UhhMessageItem* message_ = nullptr;
    u32 filter_ = 0xFFFFFFFF;
    UhhSlice* current_ = nullptr;
    const UhhSegment* segment_ = nullptr;
    UhhFileWalker decoder_;
    std::unique_ptr<UhhSegHdr> segHdr_;
};

}  // namespace history
