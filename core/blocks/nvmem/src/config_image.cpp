/*
 * Keeps a gzip copy of the EEPROM area in one flash-volume file and can save, restore or compare
 * it. Saving snapshots the area, packs it and replaces the file. Restoring unpacks and checks the
 * complete image in RAM before the first window byte is written, while comparing streams the image
 * piece by piece against the window. Each operation first makes sure the window covers the EEPROM
 * area, and answers 0 or -1.
 */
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

// zlib works through the area in pieces of this size, so that neither direction holds a second
// whole area besides the one it reads or writes.
constexpr u32 kPieceBytes = 16 * 1024;

std::optional<std::vector<u8>> gzipBytes(const std::vector<u8>& plain) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    std::vector<u8> packed;
    std::vector<u8> piece(kPieceBytes);
    int rc = Z_OK;
    // All input is handed over at once, so Z_FINISH answers Z_OK while it still needs output room
    // and Z_STREAM_END when the stream is complete. Any other code ends the loop as a failure.
    while (rc == Z_OK) {
        zs.next_out = piece.data();
        zs.avail_out = static_cast<uInt>(piece.size());
        rc = deflate(&zs, Z_FINISH);
        // avail_out is the unused rest of the piece: with 16,000 of 16,384 bytes left over, 384
        // are appended.
        packed.insert(packed.end(), piece.data(), piece.data() + (piece.size() - zs.avail_out));
    }
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return packed;
}

// Inflates the image, handing each piece of its content to take(offset, bytes, length) in order;
// true only when the image is a whole gzip stream of exactly one EEPROM area and take accepted
// every piece.
template <typename Take>
bool inflateImage(Take&& take) {
    const auto packed = volume_file::read(kConfigImagePath);
    if (!packed) return false;
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(packed->data());
    zs.avail_in = static_cast<uInt>(packed->size());
    std::vector<u8> piece(kPieceBytes);
    u32 produced = 0;
    int rc = Z_OK;
    bool taken = true;
    // A truncated file ends the loop too: with no input left, inflate can make no progress and
    // answers Z_BUF_ERROR, which is not Z_STREAM_END.
    while (rc == Z_OK && taken) {
        zs.next_out = piece.data();
        zs.avail_out = static_cast<uInt>(piece.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        const u32 got = static_cast<u32>(piece.size() - zs.avail_out);
        // Checked before take sees the piece, so no callback is given bytes past the area. After
        // 32 full pieces produced is 524,288, and one more byte (1 > 0) rejects the image.
        taken = got <= kEepromSize - produced && (got == 0 || take(produced, piece.data(), got));
        produced += got;
    }
    inflateEnd(&zs);
    return taken && rc == Z_STREAM_END && produced == kEepromSize;
}

std::optional<std::vector<u8>> loadImage() {
    std::vector<u8> plain(kEepromSize);
    const bool whole = inflateImage([&plain](u32 offset, const u8* bytes, u32 length) {
        std::memcpy(plain.data() + offset, bytes, length);
        return true;
    });
    if (!whole) return std::nullopt;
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
    // Unlike the failures above, a mismatch here comes after the bytes before it have already been
    // replaced.
    if (nv_window::writeVerified(kEepromOffset, image->data(), kEepromSize) != kEepromSize) {
        std::printf("Failed to read config file\n");
        return -1;
    }
    std::printf("Read done\n");
    return 0;
}

int compare_config_file() {
    std::printf("Compare config to file\n");
    const bool same =
        nv_window::covers(kEepromOffset, kEepromSize) && inflateImage([](u32 offset, const u8* bytes, u32 length) {
            return std::memcmp(nv_window::at(kEepromOffset + offset), bytes, length) == 0;
        });
    if (!same) {
        std::printf("Compare failed\n");
        return -1;
    }
    std::printf("Compare done\n");
    return 0;
}
