// history_tool extract STATE_DIR OUT_DIR: mounts the history drive of a stopped instrument's state
// directory and copies every file out, with its folders, so that what was recorded can be read on
// the host. It prints each file's attribute byte (its archive marks). A state directory an instrument
// holds is refused.
#include <fcntl.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hffs/hffs_vx_driver.h"
#include "history/history_fs.h"
#include "ios/ios.h"
#include "state_lock.h"
#include "testsupport/test_board.h"

namespace {

namespace fs = std::filesystem;

int g_files = 0;
bool g_failed = false;

// from: a folder of the drive, ending in '/' (the drive lists its root only so).
void copyTree(const std::string& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const std::string& name : history::listDirectory(from)) {
        const std::string path = from + name;
        ios::FileStat st{};
        if (ios::iosStat(path.c_str(), &st) == 0 && st.isDirectory) {
            copyTree(path + "/", to / name);
            continue;
        }
        std::vector<u8> bytes;
        if (!history::readFile(path, &bytes)) {
            std::fprintf(stderr, "history_tool: cannot read %s\n", path.c_str());
            g_failed = true;
            continue;
        }
        std::ofstream out(to / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "history_tool: cannot write %s\n", (to / name).c_str());
            g_failed = true;
        }
        // The archive marks (and the other attribute bits) of each file, for the archive tests.
        std::printf("attributes %s %u\n", name.c_str(), st.attributes);
        ++g_files;
    }
}

int extract(const std::string& state, const fs::path& out) {
    if (!fs::is_directory(state)) {
        std::fprintf(stderr, "history_tool: no state directory %s\n", state.c_str());
        return 1;
    }
    StateLock lock;
    std::string error;
    if (!lock.take(state, &error)) {
        std::fprintf(stderr, "history_tool: %s\n", error.c_str());
        return 1;
    }
    testboard::TestBoard board(state);
    if (!board.ok()) {
        std::fprintf(stderr, "history_tool: %s\n", board.error().c_str());
        return 1;
    }
    hffs::clearUnusable();
    std::array<u8, 500> nv{};
    std::atomic<u8> corrupt{0};
    bool mounted = false;
    const bool ran = board.runInTask(
        [&] {
            hffsDrvInit([](const char*) {}, nullptr, nullptr, 0);
            mounted = hffsDriveCreate(84, 4000, &corrupt, 2, nv.data(), 500, "/history", "/", "/system", false) == 0;
            if (mounted) copyTree("/history/", out);
            hffs::shutdownDriver();
        },
        3600 * 1024);
    if (!ran || !mounted) {
        std::fprintf(stderr, "history_tool: the history drive of %s did not mount\n", state.c_str());
        return 1;
    }
    std::printf("%d files\n", g_files);
    return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "extract") {
        std::fprintf(stderr, "usage: history_tool extract STATE_DIR OUT_DIR\n");
        return 2;
    }
    return extract(argv[2], argv[3]);
}
