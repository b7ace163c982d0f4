#pragma once
// What the function interface keeps for each history client it made (GetNewUhhNav).
#include <string>
#include <vector>

#include "history/uhh_navigator.h"

namespace history {

struct UhhNavApi {
    explicit UhhNavApi(const char* host) : client(host) {}
    uhh_navigator_cpp client;
    f64 interval = -1;  // none sent yet
    bool sampleMessages = false;
    std::u16string dir = u"/history";
    std::vector<int> instruments, uhhs;
    int openStatus = static_cast<int>(UhhStatus::NoHistory);  // nothing opened yet
    UhhSegHdr seg;                                            // the group's latest header
    int lastMode = -1;
    bool forward = true;
    std::vector<UhhDataItem> drawItems;
    std::vector<UhhDataItem*> drawSlots;  // the client fills the items through these
    struct Draw {
        int samples = 0;
        bool latest = false;
        f64 ptime = 0;
        bool guessed = false;
        UhhTimeGuess guess;
    } draw;  // the draw whose requests were sent last
    struct Page {
        int samples = 0;   // 0: no items asked for
        f64 position = 0;  // pseudo-time of the newest item's end, ms
        // For each of the latest header's points, its index in the segment the page was read in.
        std::vector<u16> points;
        f64 shortest = 0, longest = 0;  // the segment's intervals, ms
        std::vector<f64> shows, reals;  // per item: its sample's pseudo-time, its end's clock time (ms)
    } page;                             // the page whose requests were sent last
    // The run's item slots, as many as asked for.
    UhhDataItem** slots(int n);
};

// Statuses of the function interface's own.
inline constexpr int kUhhNoData = static_cast<int>(UhhStatus::NoHistory);
inline constexpr int kUhhOutOfRange = static_cast<int>(UhhStatus::ShortBuffer);
inline constexpr int kUhhConnectionLost = 5;  // as the client answers a receive that failed
// The navigator's milliseconds per tick of this instrument's history files.
inline constexpr f64 kUhhMsPerTick = 1000 / kTicksPerSecond;

}  // namespace history
