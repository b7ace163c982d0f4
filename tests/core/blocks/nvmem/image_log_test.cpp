/*
 * Checks the compressed file image of the EEPROM area and the text error log, both kept as files
 * in the board's system directory. The image tests follow one pattern: write the image, change the
 * area or the file, then see whether the comparison and the restore answer 0 or -1 and what the
 * area holds afterwards. The log tests fix the time stamp so that the whole text can be compared.
 */
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nv_board_fixture.h"
#include "nvmem/config_image.h"
#include "nvmem/eeprom.h"
#include "nvmem/error_log.h"
#include "nvmem/nv_map.h"

namespace {

class ConfigImageTest : public NvBoardTest {
protected:
    // The base SetUp has to run first, since it starts the board whose memory is written here. The
    // marks make the 4 KiB blocks differ: the one at 81920 starts with 0x14, 0x5A, 0x01, 0xC3. A
    // block restored to the wrong place is therefore noticed.
    void SetUp() override {
        NvBoardTest::SetUp();
        for (u32 i = 0; i < kEepromSize; i += 4096) {
            const u8 mark[4] = {static_cast<u8>(i >> 12), 0x5A, static_cast<u8>(i >> 16), 0xC3};
            eeprom_page_write(i, mark, 4);
        }
    }
    // Returns a copy, so a saved area does not follow later writes to the window.
    std::vector<u8> area() const { return {window() + kEepromOffset, window() + kEepromOffset + kEepromSize}; }
    std::string imagePath() const { return systemFile("eeprom.bin.zip"); }

    // The image's content read by zlib's own gzip reader.
    std::vector<u8> gunzipImage() const {
        gzFile f = gzopen(imagePath().c_str(), "rb");
        if (f == nullptr) return {};
        // The buffer is larger than the area so that an image that is too long gives a longer
        // result instead of being cut to the right size.
        std::vector<u8> out(kEepromSize + 100);
        const int n = gzread(f, out.data(), static_cast<unsigned>(out.size()));
        gzclose(f);
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }
};

TEST_F(ConfigImageTest, ImageIsTheGzipOfTheWholeArea) {
    ASSERT_EQ(write_config_file(), 0);
    EXPECT_EQ(gunzipImage(), area());
    // The gzip tool agrees, byte for byte.
    const std::string raw = systemFile("area.raw");
    {
        // The stream lives in this inner block so that it is closed, and its data written out,
        // before the shell command reads the file.
        const auto bytes = area();
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A pipeline's exit status is that of its last command, so 0 means that cmp found no
    // difference.
    EXPECT_EQ(std::system(("gzip -dc '" + imagePath() + "' | cmp -s - '" + raw + "'").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(imagePath() + ".tmp"));
    EXPECT_EQ(compare_config_file(), 0);
}

TEST_F(ConfigImageTest, OneChangedByteIsFoundAndRestored) {
    ASSERT_EQ(write_config_file(), 0);
    const auto saved = area();
    ASSERT_EQ(eeprom_byte_write(300000, static_cast<u8>(~saved[300000])), 0);
    EXPECT_EQ(compare_config_file(), -1);
    ASSERT_EQ(read_config_file(), 0);
    EXPECT_EQ(area(), saved);
    EXPECT_EQ(compare_config_file(), 0);
}

TEST_F(ConfigImageTest, MissingOrDamagedImageLeavesTheAreaAlone) {
    // The state directory is new, so no image exists yet.
    EXPECT_EQ(compare_config_file(), -1);
    EXPECT_EQ(read_config_file(), -1);

    ASSERT_EQ(write_config_file(), 0);
    const auto saved = area();
    // The area now differs from the image, so a restore that went ahead in spite of the damage
    // would be seen.
    eeprom_byte_write(10, static_cast<u8>(~saved[10]));
    const auto changed = area();
    std::filesystem::resize_file(imagePath(), std::filesystem::file_size(imagePath()) / 2);  // torn
    EXPECT_EQ(read_config_file(), -1);
    EXPECT_EQ(compare_config_file(), -1);
    EXPECT_EQ(area(), changed);

    // A whole gzip file of the wrong size is refused too.
    gzFile f = gzopen(imagePath().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzwrite(f, saved.data(), 1000);
    gzclose(f);
    EXPECT_EQ(read_config_file(), -1);
    EXPECT_EQ(area(), changed);
}

// An image whose content matches the area as far as it goes, but ends a byte short of it or runs
// a byte past it, is refused by the comparison and the restore alike.
TEST_F(ConfigImageTest, AnImageOfTheAreaAByteShortOrLongIsRefused) {
    const auto saved = area();
    // The sizes are 524287 and 524289. The longer content ends in an added zero.
    for (const std::size_t size : {saved.size() - 1, saved.size() + 1}) {
        SCOPED_TRACE(size);
        std::vector<u8> content(saved);
        content.resize(size, 0);
        gzFile f = gzopen(imagePath().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        gzwrite(f, content.data(), static_cast<unsigned>(content.size()));
        gzclose(f);
        // Compared while the area still equals the saved bytes, so the length is the only
        // difference there is to find.
        EXPECT_EQ(compare_config_file(), -1);
        // Changing one byte makes a wrongful restore visible; it is put back below so that the
        // second size starts from the same area.
        eeprom_byte_write(10, static_cast<u8>(~saved[10]));
        EXPECT_EQ(read_config_file(), -1);
        EXPECT_NE(area(), saved) << "the area was restored from a refused image";
        eeprom_byte_write(10, saved[10]);
    }
}

TEST_F(ConfigImageTest, WriteCutBeforeItsRenameLeavesThePreviousImage) {
    ASSERT_EQ(write_config_file(), 0);
    // What a cut leaves behind: a partial temporary file beside the whole previous image.
    std::ofstream(imagePath() + ".tmp", std::ios::binary) << "\x1f\x8b partial";
    EXPECT_EQ(compare_config_file(), 0);
    // Makes the new image differ from the previous one, so the last check cannot pass on the old
    // file.
    eeprom_byte_write(77, 0x42);
    ASSERT_EQ(write_config_file(), 0);
    EXPECT_FALSE(std::filesystem::exists(imagePath() + ".tmp"));
    EXPECT_EQ(gunzipImage(), area());
}

TEST_F(ConfigImageTest, ImageSurvivesARestart) {
    ASSERT_EQ(write_config_file(), 0);
    const auto saved = area();
    restart();
    EXPECT_EQ(compare_config_file(), 0);
    // Clears the area directly in the window, so that the bytes compared at the end can only have
    // come from the image.
    std::fill(window() + kEepromOffset, window() + kEepromOffset + kEepromSize, 0);
    ASSERT_EQ(read_config_file(), 0);
    EXPECT_EQ(area(), saved);
}

class ErrorLogTest : public NvBoardTest {
protected:
    // The stamp source outlives the board, so it is reset here for whatever test runs next.
    void TearDown() override {
        error_log::setStampSource(nullptr);
        NvBoardTest::TearDown();
    }
    std::string logText() const {
        std::ifstream in(systemFile("errorlog.txt"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void fillLog(std::size_t bytes) const {
        std::ofstream out(systemFile("errorlog.txt"), std::ios::binary | std::ios::trunc);
        out << std::string(bytes, 'x');
    }
};

void fixedStamp(char* out, std::size_t capacity) { std::snprintf(out, capacity, "%s", "13/12/2026 07:30:05"); }

TEST_F(ErrorLogTest, EntriesCarryAStampLineAndAppendsDoNot) {
    error_log::setStampSource(fixedStamp);
    EXPECT_STREQ(error_log::path(), "/system/errorlog.txt");
    bspErrorLogTest();
    bspErrorAppend("more");
    bspErrorLog(nullptr);
    // An entry is an empty line, the stamp and the message. An append adds its text alone, and a
    // null message leaves just the stamp.
    EXPECT_EQ(logText(), "\n13/12/2026 07:30:05\nError log test message\nmore\n\n13/12/2026 07:30:05\n");
}

// The cap decides whether an entry is begun, not where it ends. One byte below the cap, the 26
// bytes of this entry are still written whole and the file ends 25 bytes above it. At the cap,
// entries and appends are both dropped.
TEST_F(ErrorLogTest, LogStopsGrowingAtItsCap) {
    error_log::setStampSource(fixedStamp);
    fillLog(kErrorLogCap - 1);
    bspErrorLog("last");
    const std::string whole = std::string(kErrorLogCap - 1, 'x') + "\n13/12/2026 07:30:05\nlast\n";
    EXPECT_EQ(logText(), whole);

    fillLog(kErrorLogCap);
    bspErrorLog("dropped");
    bspErrorAppend("dropped");
    EXPECT_EQ(logText().size(), kErrorLogCap);
}

}  // namespace
