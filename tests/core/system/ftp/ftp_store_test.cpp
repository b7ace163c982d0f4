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
    for (int i = 0; i < 3000; ++i) after += "line " + std::to_string(i) + "\r\n";
    std::string afterStored;  // as ASCII type stores it
    for (int i = 0; i < 3000; ++i) afterStored += "line " + std::to_string(i) + "\n";

    power_cut::Scenario s;
    s.name = "ftp_stor_replaces_system_file";
    s.restore = [&] {
        for (const auto& entry : fs::directory_iterator(target.parent_path())) fs::remove_all(entry);
        std::ofstream(target, std::ios::binary) << before;
    };
    s.operation = [&] {
        std::size_t offset = 0;
        filecopy::ReplacingFile file;
        ASSERT_TRUE(file.open("/system/config.cfg"));
        const ftp::StoreResult r = ftp::storeUpload(file, true, 10240,
                                                    [&](char* buffer, std::size_t length) {
                                                        const std::size_t n = std::min(length, after.size() - offset);
                                                        after.copy(buffer, n, offset);
                                                        offset += n;
                                                        return static_cast<long>(n);
                                                    },
                                                    {});
        EXPECT_EQ(r, ftp::StoreResult::Complete);
    };
    s.check = [&](const power_cut::Cut& cut) {
        const std::string now = text_of(target);
        EXPECT_TRUE(now == before || now == afterStored) << "cut " << cut.id() << ": " << now.size() << " bytes";
    };
    s.ci_cuts = 30;
    power_cut::run(s);
}

}  // namespace
