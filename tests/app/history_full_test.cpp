// A history drive full of files the history manager may not delete: the group that can no longer
// write stops, and the recording failure alarm says so.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "history_drive.h"
#include "ios/ios.h"
#include "running_instrument.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
constexpr const char* kRecordingFailure = "17";
constexpr const char* kGroup1Status = "0xE700020B";  // 0 Not Recording, 3 Enabled

// Removes everything below the directory: the history the instrument recorded so far.
void removeBelow(const std::string& dir) {
    std::vector<std::string> names;
    {
        ios::OpenDir d = ios::iosOpenDir(dir.c_str());
        ASSERT_TRUE(d) << dir;
        for (std::string name; ios::iosReadDir(d.get(), &name) == 1;) {
            if (name != "." && name != "..") names.push_back(dir + "/" + name);
        }
    }
    for (const std::string& path : names) {
        ios::FileStat st;
        ASSERT_EQ(ios::iosStat(path.c_str(), &st), 0) << path;
        if (st.isDirectory) {
            removeBelow(path);
            ios::iosRmdir(path.c_str());  // an emptied group may have gone with its last file
        } else {
            EXPECT_EQ(ios::iosUnlink(path.c_str()), 0) << path;
        }
    }
}

std::uint64_t freeBlocks() {
    ios::FsStat fs;
    EXPECT_EQ(ios::iosStatfs("/history", &fs), 0);
    return fs.freeBlocks;
}

// Another instrument's history file, which the manager may not delete, takes the drive but one
// block: room for the group's new file, none for what it records.
void fillWithAForeignFile() {
    ASSERT_EQ(ios::iosMkdir("/history/1F2E3D3007000041"), 0);
    const int fd = ios::iosOpen("/history/1F2E3D3007000041/a~20231127_1F2E3D3007000041.uhh", O_CREAT | O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'x');  // at most one more block each
    while (freeBlocks() > 1) {
        ASSERT_EQ(ios::iosWrite(fd, chunk.data(), chunk.size()), static_cast<long>(chunk.size()));
    }
    ios::iosClose(fd);
}

TEST(HistoryDriveFull, AGroupThatCannotWriteStopsAndRaisesTheRecordingFailureAlarm) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(q.stop(SIGTERM), 0);
    apptest::onHistoryDrive(q.state(), [] {
        removeBelow("/history");
        fillWithAForeignFile();
    });

    ASSERT_TRUE(q.restart()) << q.startOutput();
    // The group's first flush comes about a minute after the start.
    const std::string alarms = apptest::awaited({"alarms", port}, [](const std::string& out) {
        return out.find(std::string(" list ") + kRecordingFailure) != std::string::npos;
    });
    EXPECT_NE(alarms.find(std::string(" system 1 ")), std::string::npos) << alarms;
    EXPECT_NE(alarms.find(std::string(" list ") + kRecordingFailure), std::string::npos) << alarms;
    EXPECT_NE(q.process().readUntil("DRE group 1: history volume full, recording stopped"), "");
    // Its status says that it does not record (it starts a new file at its next header set, once
    // there is room), from the engine's next cycle on.
    EXPECT_EQ(
        apptest::awaited({"get", port, kPassword, kGroup1Status}, [](const std::string& out) { return out == "0"; }),
        "0");
}

}  // namespace
