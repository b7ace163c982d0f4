// The history readers on arbitrary bytes as the one file of a group history: basic information,
// the positionings, walks both ways and a message walk must end with a status, never crash, hang
// or read outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exchange/exchange.h"
#include "history/uhh_walker.h"
#include "ios/ios.h"

using namespace history;

namespace {

constexpr u32 kInstrument = 0x1A2B3C;
constexpr u32 kGroup = 4;

const std::string& folder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/uhh_walker_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        if (ios::iosMountFolder("/history", pattern, 0) != 0) std::abort();
        initialise_x();
        return std::string(pattern);
    }();
    return dir;
}

// Every walk consumes a record per step; more steps than bytes is an endless loop.
template <class Step>
void bounded(std::size_t size, Step step) {
    for (std::size_t n = 0;; ++n) {
        if (n > 2 * size + 16) std::abort();
        if (!step()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = folder() + "/x_1A2B3C3004000001.uhh";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

    UhhGroupHist hist(nullptr, "/history", kInstrument, 0, 0xFF, kGroup);
    if (!hist.refresh()) return 0;
    UhhDataItem item;
    UhhWalker walker(&hist, &item, true);
    ENUM_UhhWalkCode code{};
    f64 t = 0;
    if (walker.setTixEarliest(&t) == UhhStatus::Ok) {
        bounded(size, [&] { return walker.nextDataRecord(&code, kUhhNoLimit) == UhhStatus::Ok; });
        bounded(size, [&] { return walker.prevDataRecord(&code, -kUhhNoLimit, false) == UhhStatus::Ok; });
    }
    int crossed = 0;
    for (f64 at : {hist.earliest(), (hist.earliest() + hist.latest()) / 2, hist.latest(), hist.latest() + 1}) {
        if (walker.setTix(&crossed, at) == UhhStatus::Ok) walker.prevDataRecord(&code, at - 100, true);
    }
    UhhMessageItem message;
    UhhWalker messages(&hist, &message);
    if (messages.setTixLatest(&t) == UhhStatus::Ok) {
        bounded(size,
                [&] { return messages.prevMsgRecord(&code, -kUhhNoLimit) == UhhStatus::Ok && code != UHH_WALK_LIMIT; });
    }
    hist.clockTix(t);
    hist.subtractClock(t, 1000);
    return 0;
}
