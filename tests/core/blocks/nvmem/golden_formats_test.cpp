// Golden bytes of the files the storage layer keeps: the configuration image and the error log.
// What is written now is compared with the checked-in fixture, and the fixture is read back.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "nv_board_fixture.h"
#include "nvmem/config_image.h"
#include "nvmem/eeprom.h"
#include "nvmem/error_log.h"
#include "nvmem/nv_map.h"
#include "testsupport/build_paths.h"
#include "testsupport/golden.h"

namespace {

namespace golden = testsupport::golden;
const std::filesystem::path kGolden = QM_GOLDEN_DIR;

std::vector<u8> bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The gzip wrapper's fixed parts: header (magic, method, flags, time, extra flags, system) and
// trailer (CRC-32 and size of the content). The deflate data between may differ between zlib
// versions without any reader noticing, so it is compared through its content.
std::vector<u8> wrapper(const std::vector<u8>& gz) {
    if (gz.size() < 18) return gz;
    std::vector<u8> w(gz.begin(), gz.begin() + 10);
    w.insert(w.end(), gz.end() - 8, gz.end());
    return w;
}

std::vector<u8> gunzip(const std::vector<u8>& gz) {
    std::vector<u8> out(kEepromSize + 1);
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
    inflateEnd(&zs);
    return out;
}

class GoldenFormats : public NvBoardTest {
protected:
    u8* area() const { return window() + kEepromOffset; }
};

// An EEPROM area with a mark every 4 KiB and a run of counting bytes; the rest erased.
TEST_F(GoldenFormats, ConfigurationImage) {
    std::vector<u8> content(kEepromSize, 0xFF);
    for (u32 i = 0; i < kEepromSize; i += 4096) {
        content[i] = static_cast<u8>(i >> 12);
        content[i + 1] = 0x5A;
    }
    for (u32 i = 0; i < 256; ++i) content[1000 + i] = static_cast<u8>(i);
    for (u32 i = 0; i < kEepromSize; i += 1024) ASSERT_EQ(eeprom_page_write(i, content.data() + i, 1024), 0);

    ASSERT_EQ(write_config_file(), 0);
    const std::vector<u8> written = bytes_of(systemFile("eeprom.bin.zip"));
    EXPECT_TRUE(golden::matches(kGolden / "eeprom.bin.zip.wrapper.hex", wrapper(written)));
    EXPECT_EQ(gunzip(written), content);
    if (std::getenv("QM_GOLDEN_UPDATE") != nullptr) put((kGolden / "eeprom.bin.zip").string(), written);
    const std::vector<u8> fixture = golden::read(kGolden / "eeprom.bin.zip");

    // The fixture, as an earlier version wrote it, restores the area.
    const std::vector<u8> zeros(1024, 0);
    for (u32 i = 0; i < kEepromSize; i += 1024) ASSERT_EQ(eeprom_page_write(i, zeros.data(), 1024), 0);
    put(systemFile("eeprom.bin.zip"), fixture);
    ASSERT_EQ(read_config_file(), 0);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), area()));
    EXPECT_EQ(compare_config_file(), 0);
}

void fixed_stamp(char* out, std::size_t capacity) { std::snprintf(out, capacity, "%s", "13/12/2026 07:30:05"); }

TEST_F(GoldenFormats, ErrorLog) {
    error_log::setStampSource(fixed_stamp);
    bspErrorLog("RTC oscillator stopped");
    bspErrorAppend("clock set to 01/01/2000");
    bspErrorLog(nullptr);
    error_log::setStampSource(nullptr);
    EXPECT_TRUE(golden::matches(kGolden / "errorlog.txt", bytes_of(systemFile("errorlog.txt"))));
}

}  // namespace
