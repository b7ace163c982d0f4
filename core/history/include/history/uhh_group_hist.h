#pragma once
// UhhGroupHist: the reader's index of every history file of one recording group of one instrument
// in one directory. It lists the files by name, orders them by sequence number, cuts them into
// segments (runs of consecutive numbers) of slices (one per file), reads each new or growing file's
// basic information and lays all slices on one gap-free, never decreasing time axis: pseudo-time.
// UhhFileList lists and orders the history files of a directory by the numbers in their names.
#include <array>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "history/uhh_slice.h"

namespace history {

struct UhhFileName {
    std::string name;
    std::string subdir;            // empty for a file in the directory itself
    std::array<u32, 4> numbers{};  // instrument, UHH number, group, sequence
};

class UhhFileList {
public:
    static constexpr int kNumbers = 4;
    static constexpr std::size_t kMaxPath = 256;

    // The qualifying files in dir and its immediate subdirectories whose first n numbers lie
    // within [lows[i], highs[i]].
    UhhFileList(const std::string& dir, const u32* lows, const u32* highs, int n);

    const std::vector<UhhFileName>& files() const { return files_; }
    // The distinct values of number i, ascending.
    std::vector<u32> numbers(int i) const;
    // The files ordered by number i, one per value; with wrap, begun after the largest step when
    // the numbers wrapped round their digit range.
    std::vector<const UhhFileName*> sort(int i, bool wrap) const;
    // Parses a name: 16 hexadecimal digits before ".uhh" (any case).
    static bool parse(const std::string& name, std::array<u32, 4>* numbers);

private:
    void searchDir(const std::string& dir, const std::string& subdir, const u32* lows, const u32* highs, int n);
    // Lists the file (to the front) when its name parses and its first n numbers lie within the limits.
    void matchFile(const std::string& name, const std::string& subdir, const u32* lows, const u32* highs, int n);

    std::vector<UhhFileName> files_;
};

class UhhGroupHist {
public:
    static constexpr int kMaxRuns = 20;
    static constexpr int kKeptHeaders = 3;

    UhhGroupHist(UhhSliceObserver* manager, std::string dir, u32 instrument, u32 lowestUhh, u32 highestUhh, u32 group);
    ~UhhGroupHist();
    UhhGroupHist(const UhhGroupHist&) = delete;
    UhhGroupHist& operator=(const UhhGroupHist&) = delete;

    bool match(const std::string& dir, u32 instrument, u32 lowestUhh, u32 highestUhh, u32 group) const;
    // Asks the recording task to flush, then rebuilds the index; true when a slice was placed.
    bool refresh();
    void clear();

    f64 clockTix(f64 pt) const;
    f64 subtractClock(f64 pt, f64 period) const;

    f64 earliest() const { return earliest_; }
    f64 earliestFinalLayout() const { return earliestFinal_; }
    f64 latest() const { return latest_; }
    u8 finalMode() const { return finalMode_; }
    std::list<UhhSegment>& segments() { return segments_; }
    std::size_t segmentCount() const { return segments_.size(); }
    UhhHistHdr* histHdr() const { return histHdr_.get(); }
    void setHistHdr(std::unique_ptr<UhhHistHdr> h) { histHdr_ = std::move(h); }

    static void sliceAddTixOffset(UhhSlice* s, f64 d);
    static void sliceIncludeLeader(UhhSlice* s, bool b);
    static void sliceIncludeTrailer(UhhSlice* s, bool b);

    UhhSlice* firstSlice();
    UhhSlice* lastSlice();
    // The neighbouring slice, across segments (crossed tells); null at either end.
    static UhhSlice* nextSlice(UhhSlice* s, bool* crossed);
    static UhhSlice* prevSlice(UhhSlice* s, bool* crossed);

private:
    void flush();
    void dropSlice(UhhSlice* s);
    bool place();
    void finish(UhhSlice* first, UhhSlice* last);

    UhhSliceObserver* manager_;
    std::string dir_;
    std::array<u32, 3> lows_, highs_;
    std::unique_ptr<UhhHistHdr> histHdr_;
    f64 earliest_ = 0, earliestFinal_ = 0, latest_ = 0;
    u8 finalMode_ = 0;
    std::list<UhhSegment> segments_;
};

}  // namespace history
