// Helper of the Python cross-check: "uhh_csv_tool FILE DIR [spreadsheet]" converts one history file
// into CSV files in the host folder DIR, with every CSV switch on, "Text" dates (spreadsheet days
// when asked), "Date Format" 0 and ','. Prints the conversion's status and exits 0 when it reached
// the end of the file.
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "history/am_csv.h"
#include "ios/ios.h"

namespace {

class ToolHost : public AmCsvHost {
public:
    bool active() override { return true; }
    bool makeRoom(f64) override { return true; }
    void pause(int) override {}
    const char16be* caption(i8, i32) override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
    const bool spreadsheet = argc == 4 && std::string(argv[3]) == "spreadsheet";
    if (argc != 3 && !spreadsheet) {
        std::fprintf(stderr, "usage: %s FILE DIR [spreadsheet]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = std::filesystem::absolute(argv[1]);
    if (ios::iosMountFolder("/in", file.parent_path().string(), 0) != 0 ||
        ios::iosMountFolder("/out", std::filesystem::absolute(argv[2]).string(), 0) != 0) {
        std::fprintf(stderr, "cannot mount the folders\n");
        return 2;
    }
    const int fd = ios::iosOpen(("/in/" + file.filename().string()).c_str(), O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    AM_TimeFormatter formatter;
    formatter.getDateFormat(0);
    AM_CsvSetup setup;
    setup.dateFormat = spreadsheet ? 1 : 0;
    setup.formatter = &formatter;
    AmCsvTarget target;
    target.folder = "/out";
    ToolHost host;
    const int st = generateCsv(fd, 0, kAmNoLimit, target, setup, host);
    ios::iosClose(fd);
    std::printf("%d\n", st);
    return st == HISTORY_EOF ? 0 : 1;
}
