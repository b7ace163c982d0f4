#include "nvmem/config_image.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "nv_window.h"
#include "nvmem/nv_map.h"
#include "nvmem/volume_file.h"

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib's window with the gzip wrapper

std::vector<u8> snapshotEeprom() {
    std::vector<u8> area(kEepromSize);
    nv_window::read(kEepromOffset, area.data(), kEepromSize);
    return area;
}

std::optional<std::vector<u8>> gzipBytes(const std::vector<u8>& plain) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::vector<u8> packed(deflateBound(&zs, static_cast<uLong>(plain.size())) + 32);
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = packed.data();
    zs.avail_out = static_cast<uInt>(packed.size());
    const int rc = deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return packed;
}

// The image's content when it is a whole gzip stream of exactly one EEPROM area.
std::optional<std::vector<u8>> loadImage() {
    const auto packed = volume_file::read(kConfigImagePath);
    if (!packed) return std::nullopt;
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return std::nullopt;
    std::vector<u8> plain(kEepromSize + 1);  // one spare byte reveals an image that is too long
    zs.next_in = const_cast<Bytef*>(packed->data());
    zs.avail_in = static_cast<uInt>(packed->size());
    zs.next_out = plain.data();
    zs.avail_out = static_cast<uInt>(plain.size());
    const int rc = inflate(&zs, Z_FINISH);
    const uLong produced = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != kEepromSize) return std::nullopt;
    plain.resize(kEepromSize);
    return plain;
}

}  // namespace

int write_config_file() {
    std::printf("Write config to file\n");
    if (!nv_window::covers(kEepromOffset, kEepromSize)) {
        std::printf("Failed to write to config file\n");
        return -1;
    }
    const auto packed = gzipBytes(snapshotEeprom());
    if (!packed || !volume_file::replace(kConfigImagePath, *packed)) {
        std::printf("Failed to write to config file\n");
        return -1;
    }
    std::printf("Write done\n");
    return 0;
}

int read_config_file() {
    std::printf("Read config from file\n");
    const auto image = nv_window::covers(kEepromOffset, kEepromSize) ? loadImage() : std::nullopt;
    if (!image) {
        std::printf("Failed to read config file\n");
        return -1;
    }
    if (nv_window::writeVerified(kEepromOffset, image->data(), kEepromSize) != kEepromSize) {
        std::printf("Failed to read config file\n");
        return -1;
    }
    std::printf("Read done\n");
    return 0;
}

int compare_config_file() {
    std::printf("Compare config to file\n");
    const auto image = nv_window::covers(kEepromOffset, kEepromSize) ? loadImage() : std::nullopt;
    if (!image || *image != snapshotEeprom()) {
        std::printf("Compare failed\n");
        return -1;
    }
    std::printf("Compare done\n");
    return 0;
}
