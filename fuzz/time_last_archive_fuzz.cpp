// TimeLastArchive.uhl as found on the system volume, read by the archiver of 30 groups: it is taken
// whole or written again, and every time kept is a finite, non-negative one.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exchange/exchange.h"
#include "history/am_archiver.h"
#include "ios/ios.h"

namespace {

AM_Archiver& archiver() {
    static AM_Archiver* a = [] {
        char pattern[] = "/tmp/time_last_archive_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr || ios::iosMountFolder("/system", pattern, 0) != 0) std::abort();
        initialise_x();
        return new AM_Archiver(AmServices{}, nullptr);
    }();
    return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AM_Archiver& a = archiver();
    const std::optional<std::string> path = ios::iosHostPath(a.timeLastArchivePath().c_str());
    std::FILE* f = path ? std::fopen(path->c_str(), "wb") : nullptr;
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    (void)a.accessTimeLastWriteFile(false);
    for (u8 r = 0; r < AM_ROUTES; ++r) {
        for (const f64 t : a.route(r).lastArchive) {
            if (!std::isfinite(t) || t < 0) std::abort();
        }
    }
    return 0;
}
