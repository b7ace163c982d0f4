// A cut of the power at any write of an upload that replaces a /system file leaves the old file
// or the new one, whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ftp/ftp_store.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

namespace fs = std::filesystem;
namespace power_cut = testsupport::power_cut;

// Reads in binary, so that CR and LF arrive unchanged. A file that does not exist gives an empty
// string, which in the power cut test matches neither the old nor the new contents and so fails
// the check.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FtpStore, APowerCutDuringAnUploadLeavesTheOldOrTheNewFile) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.str());
    ASSERT_TRUE(board.ok()) << board.error();
    const fs::path target = dir.path() / "system" / "config.cfg";
    const std::string before = "old configuration\n";
    std::string after;
    // 3000 lines come to 31890 bytes, more than three times the 10240 given to storeUpload, so the
    // upload takes several reads and cuts can fall between them.
    for (int i = 0; i < 3000; ++i) after += "line " + std::to_string(i) + "\r\n";
    std::string afterStored;  // as ASCII type stores it
    for (int i = 0; i < 3000; ++i) afterStored += "line " + std::to_string(i) + "\n";

    power_cut::Scenario s;
    s.name = "ftp_stor_replaces_system_file";
    // Empties the folder before writing the old file again, so that a temporary file left by one
    // cut cannot influence the next.
    s.restore = [&] {
        for (const auto& entry : fs::directory_iterator(target.parent_path())) fs::remove_all(entry);
        std::ofstream(target, std::ios::binary) << before;
    };
    // The offset and the file object are created inside, so each run reads the upload from its
    // start.
    s.operation = [&] {
        std::size_t offset = 0;
        filecopy::ReplacingFile file;
        ASSERT_TRUE(file.open("/system/config.cfg"));
        // The callback hands over at most length bytes and returns how many. Once offset reaches
        // the end, it returns 0, which ends the upload as complete.
        const ftp::StoreResult r = ftp::storeUpload(file, true, 10240,
                                                    [&](char* buffer, std::size_t length) {
                                                        const std::size_t n = std::min(length, after.size() - offset);
                                                        after.copy(buffer, n, offset);
                                                        offset += n;
                                                        return static_cast<long>(n);
                                                    },
                                                    {}, {});
        EXPECT_EQ(r, ftp::StoreResult::Complete);
    };
    // The new file is compared in its stored form, with LF for CR LF. Anything else, such as a
    // part of it or no file at all, fails.
    s.check = [&](const power_cut::Cut& cut) {
        const std::string now = text_of(target);
        EXPECT_TRUE(now == before || now == afterStored) << "cut " << cut.id() << ": " << now.size() << " bytes";
    };
    s.ci_cuts = 30;
    power_cut::run(s);
}

// An upload the drive's room cannot keep stops at the room's answer and leaves the old file whole
// and no temporary file; one that fits is stored.
TEST(FtpStore, AnUploadStopsWhereTheRoomEndsAndLeavesTheOldFile) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.str());
    ASSERT_TRUE(board.ok()) << board.error();
    const fs::path target = dir.path() / "system" / "config.cfg";
    std::ofstream(target, std::ios::binary) << "old";
    struct Case {
        std::size_t room;  // bytes the drive takes
        ftp::StoreResult result;
    };
    // The order matters, because "old" is written once, before the loop, and the last case
    // replaces it. With pieces of 10240 bytes, a room of 25000 takes two (20480) and refuses the
    // third, which would make 30720; a room of 0 refuses the first, and 100000 takes all 50000.
    for (const Case c : {Case{0, ftp::StoreResult::DriveFull}, Case{25000, ftp::StoreResult::DriveFull},
                         Case{100000, ftp::StoreResult::Complete}}) {
        const std::string upload(50000, 'u');
        std::size_t offset = 0, taken = 0;
        filecopy::ReplacingFile file;
        ASSERT_TRUE(file.open("/system/config.cfg"));
        // With false the bytes are stored as they come, so the result is compared with the upload
        // itself.
        const ftp::StoreResult r = ftp::storeUpload(
            file, false, 10240,
            [&](char* buffer, std::size_t length) {
                const std::size_t n = std::min(length, upload.size() - offset);
                upload.copy(buffer, n, offset);
                offset += n;
                return static_cast<long>(n);
            },
            [&](std::size_t bytes) {
                // A refused piece is not counted as taken, so taken never goes above the room.
                if (taken + bytes > c.room) return false;
                taken += bytes;
                return true;
            },
            {});
        EXPECT_EQ(r, c.result) << c.room;
        EXPECT_EQ(text_of(target), c.result == ftp::StoreResult::Complete ? upload : "old") << c.room;
        // The temporary file must be gone after a success as well as after a full drive.
        EXPECT_FALSE(fs::exists(filecopy::ReplacingFile::temporaryName(target.string()))) << c.room;
    }
}

}  // namespace
