// The baseline of the web's history pages (tools/bench_web.py): the same WebGetDrawData call that
// a page of "hgroupsd" makes, called directly against the running instrument's history server.
// The latest 100 samples are read once; then the 100 before them, as a page back reads them, RUNS
// times.
//
// usage: web_draw_probe HISTORY_PORT GROUP INTERVAL_MS RUNS
// prints "draw SAMPLES MS MS ..." (the samples of a page and each call's milliseconds)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "kernel/clock.h"

using namespace history;

namespace {

constexpr int kSamples = 100;
constexpr int kPoints = 240;
constexpr int kAllFilter = 0x7FFFFFFF;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: web_draw_probe HISTORY_PORT GROUP INTERVAL_MS RUNS\n");
        return 2;
    }
    const int group = std::atoi(argv[2]);
    const f64 interval = std::atof(argv[3]);
    const int runs = std::atoi(argv[4]);
    kernel::clockStart(kernel::ClockMode::Real);
    uhhSetServerPort(static_cast<u16>(std::atoi(argv[1])));
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    HeaderData* header = AllocHeaderData();
    DrawData* draw = AllocDrawData(0, 0);
    int status = 1;
    if (nav != nullptr && GetHeaderData(nav, group, kPoints, header, 0, interval) == 0 &&
        WebGetDrawData(nav, group, kSamples, kPoints, draw, 0, interval, true, kAllFilter, kSamples * interval, 0) ==
            0 &&
        draw->samples > 0) {
        // Where the page before the latest starts, as the web data cache computes it.
        const f64 cursor = draw->ptimes[0] + interval - kSamples * interval;
        std::printf("draw");
        status = 0;
        for (int r = 0; r < runs && status == 0; ++r) {
            const auto begin = std::chrono::steady_clock::now();
            status = WebGetDrawData(nav, group, kSamples, kPoints, draw, 0, interval, false, kAllFilter,
                                    kSamples * interval, cursor);
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
            if (r == 0) std::printf(" %d", draw->samples);
            std::printf(" %.3f", took.count());
        }
        std::printf("\n");
    }
    if (status != 0) std::printf("the history server gave no draw data\n");
    KillDrawData(draw);
    KillHeaderData(header);
    KillUhhNav(nav);
    kernel::clockShutdown();
    return status == 0 ? 0 : 1;
}
