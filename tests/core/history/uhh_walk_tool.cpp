// Helper of the Python walk cross-check: "uhh_walk_tool DIR GROUP forward|backward" mounts DIR as
// /history, walks the whole history of recording group GROUP (0..29, as file and folder names
// store it) and prints a line per sample record stepped over: the item's pseudo-time and clock
// time in ticks, then every value; at the end "stop STATUS steps N jumps N gaps N" with the
// item's counters of time-segment steps, jumps and gaps met on the way.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange/exchange.h"
#include "history/uhh_walker.h"
#include "ios/ios.h"
#include "kernel/clock.h"

using namespace history;

namespace {

void print(const UhhGroupHist& hist, const UhhDataItem& item) {
    std::printf("%.17g %.17g", item.startTime, hist.clockTix(item.startTime));
    for (u16 p = 0; p < item.pointCount; ++p) {
        for (u8 v = 0; v < item.points[p].valueCount; ++v) std::printf(" %.17g", item.points[p].values[v].value);
    }
    std::printf("\n");
}

int walk(const char* dir, u32 group, bool forward) {
    if (ios::iosMountFolder("/history", dir, 0) != 0) {
        std::fprintf(stderr, "cannot mount %s\n", dir);
        return 2;
    }
    const u32 lows[] = {0, 0, group}, highs[] = {0xFFFFFF, 0xFF, group};
    UhhFileList list("/history", lows, highs, 3);
    if (list.files().empty()) {
        std::printf("stop %d\n", static_cast<int>(UhhStatus::NoHistory));
        return 0;
    }
    const u32 instrument = list.files().front().numbers[0];
    UhhGroupHist hist(nullptr, "/history", instrument, 0, 0xFF, group);
    hist.refresh();
    UhhDataItem item;
    UhhWalker walker(&hist, &item, false);
    f64 t = 0;
    UhhStatus st = forward ? walker.setTixEarliest(&t) : walker.setTixLatest(&t);
    while (st == UhhStatus::Ok) {
        const i32 before = item.sampleCount;
        ENUM_UhhWalkCode code{};
        st = forward ? walker.nextDataRecord(&code, kUhhNoLimit) : walker.prevDataRecord(&code, -kUhhNoLimit, false);
        if (st == UhhStatus::Ok && item.sampleCount != before) print(hist, item);
    }
    std::printf("stop %d steps %d jumps %d gaps %d\n", static_cast<int>(st), item.timeSegmentSteps,
                item.timeSegmentJumps, item.gaps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[3], "forward") != 0 && std::strcmp(argv[3], "backward") != 0)) {
        std::fprintf(stderr, "usage: uhh_walk_tool DIR GROUP forward|backward\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long group = std::strtoul(argv[2], &end, 10);
    if (*end != '\0' || group > 29) {
        std::fprintf(stderr, "GROUP must be 0..29\n");
        return 2;
    }
    kernel::clockStart(kernel::ClockMode::Real);
    initialise_x();
    const int rc = walk(argv[1], static_cast<u32>(group), std::strcmp(argv[3], "forward") == 0);
    ios::iosReset();
    kernel::clockShutdown();
    return rc;
}
