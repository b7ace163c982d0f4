// The history drive in the quillmere process: a new state directory gets a formatted history
// region (as a new instrument leaves the factory) and the drive's start-up line, and files written
// to /history stay through restarts. The
// files are written and read back by this test on the same state directory, through the same
// driver on a test board.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "child_process.h"
#include "history_drive.h"
#include "ios/ios.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;

constexpr const char* kDir = "/history/1F2E3D3007000041";
const std::string kFiles[] = {"/history/1F2E3D3007000041/a~20231127_1F2E3D3007000041.uhh",
                              "/history/1F2E3D3007000041/b~20231128_1F2E3D3007000041.uhh"};

std::string content(int n) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + (i * 7 + n) % 26);
    return text;
}

// The output of one run up to the end of its start-up.
std::string startAndStop(const fs::path& state) {
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    std::string out = q.readUntil("INIT COMPLETE");
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0) << q.drained();
    return out;
}

// The file count of the drive's start-up line "H: L: M: F: R: T: D: Dmax:".
std::string hffsFiles(const std::string& out) {
    const std::size_t line = out.find(" M:", out.find("H:"));
    const std::size_t files = out.find(" F:", line);
    if (line == std::string::npos || files == std::string::npos || out.find(" R:", files) == std::string::npos) {
        return "none";
    }
    return out.substr(files + 3, out.find(" R:", files) - files - 3);
}

std::atomic<int> g_notFormatted{0};

// Runs body on the history drive of the state directory, counting the driver's "not formatted".
void onDrive(const fs::path& state, const std::function<void()>& body) {
    apptest::onHistoryDrive(state, body, [](const char* text) {
        g_notFormatted += std::string(text).find("not formatted") != std::string::npos;
    });
}

TEST(QuillmereHistoryDrive, NewRegionIsFormattedAndFilesStayThroughRestarts) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    const std::string first = startAndStop(state);
    EXPECT_NE(first.find("HFFS Driver installed OK."), std::string::npos) << first;
    EXPECT_NE(first.find("H:1 L:1 M:1 F:0 "), std::string::npos) << "every block formatted, erased once: " << first;
    EXPECT_EQ(first.find("not formatted"), std::string::npos) << first;

    onDrive(state, [] {
        ASSERT_EQ(ios::iosMkdir(kDir), 0);
        for (int n = 0; n < 2; ++n) {
            const int fd = ios::iosOpen(kFiles[n].c_str(), O_CREAT | O_WRONLY);
            ASSERT_GE(fd, 0);
            const std::string data = content(n);
            EXPECT_EQ(ios::iosWrite(fd, data.data(), data.size()), static_cast<long>(data.size()));
            ios::iosClose(fd);
        }
    });
    EXPECT_EQ(g_notFormatted.load(), 0) << "the first run formatted the region";

    // The recording of group 1 (on from cold start) may add its own files on top of the test's two.
    for (int run = 0; run < 2; ++run) {
        const std::string files = hffsFiles(startAndStop(state));
        EXPECT_GE(files == "none" ? -1 : std::stoi(files), 2) << files;
    }
    onDrive(state, [] {
        for (int n = 0; n < 2; ++n) {
            const int fd = ios::iosOpen(kFiles[n].c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            std::string got(4000, '\0');
            const long n_read = ios::iosRead(fd, got.data(), got.size());
            ios::iosClose(fd);
            EXPECT_EQ(got.substr(0, static_cast<std::size_t>(std::max(0L, n_read))), content(n));
        }
    });
}

}  // namespace
