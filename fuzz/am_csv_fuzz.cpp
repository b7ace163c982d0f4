// The archiver's CSV conversion on arbitrary bytes as a history file: the header read, both sweeps
// and the CSV files must end with a status, never crash or read outside the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "history/am_csv.h"
#include "ios/ios.h"

namespace {

class Host : public AmCsvHost {
public:
    bool active() override { return true; }
    bool makeRoom(f64) override { return true; }
    void pause(int) override {}
    const char16be* caption(i8, i32) override { return nullptr; }
};

const std::string& folder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/am_csv_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        std::filesystem::create_directory(std::string(pattern) + "/out");
        if (ios::iosMountFolder("/fuzz", pattern, 0) != 0) std::abort();
        return std::string(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = folder() + "/h.uhh";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    AM_TimeFormatter formatter;
    AM_CsvSetup setup;
    setup.formatter = &formatter;
    AmCsvTarget target;
    target.folder = "/fuzz/out";
    target.allowance = 4096;
    Host host;
    const int fd = ios::iosOpen("/fuzz/h.uhh", O_RDONLY);
    if (fd < 0) std::abort();
    // Half of the inputs as a growing file read to a limit inside it.
    const u64 limit = size > 0 && (data[0] & 1) != 0 ? size / 2 : kAmNoLimit;
    const int st = generateCsv(fd, 0, limit, target, setup, host);
    ios::iosClose(fd);
    if (st > 0 || st < CANCELLED) std::abort();
    for (const auto& e : std::filesystem::directory_iterator(folder() + "/out")) std::filesystem::remove(e.path());
    return 0;
}
