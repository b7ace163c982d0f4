#include "usertable/security_store.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <vector>

#include "base/be.h"
#include "nvmem/security_area.h"
#include "nvmem/volume_file.h"
#include "usertable/security_copies.h"
#include "usertable/security_text.h"

namespace {

constexpr std::size_t kLengthWord = 4;

constexpr int kZlibWindow = 15;
constexpr int kGzipHeader = 16;  // added to the window bits: a gzip wrapper instead of zlib's

// Inflates a whole stream, then cuts the text at its first NUL. A text beyond limit is refused, or
// with truncate kept up to limit; nullopt for a damaged or unfinished stream. The text grows as the
// stream gives it, so a short copy never costs a buffer of the largest one.
std::optional<std::string> inflate_text(const u8* bytes, std::size_t size, int window_bits, std::size_t limit,
                                        bool truncate) {
    if (size > std::numeric_limits<uInt>::max()) return std::nullopt;
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(size);
    std::string text;
    int rc = Z_OK;
    bool whole = false;
    while (rc == Z_OK) {
        Bytef chunk[16384];
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = sizeof chunk - z.avail_out;
        if (got > limit - text.size()) {
            text.append(reinterpret_cast<const char*>(chunk), limit - text.size());
            whole = truncate;
            break;
        }
        text.append(reinterpret_cast<const char*>(chunk), got);
        whole = rc == Z_STREAM_END;
    }
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::optional<std::vector<u8>> gzip(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::vector<u8> out(deflateBound(&z, text.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

namespace usersecurity {

std::optional<std::string> nvram_copy_text(const u8* area) {
    if (area == nullptr) return std::nullopt;
    const u32 length = load_be<u32>(area);
    if (length >= SECURITY_NVRAM_ROOM) return std::nullopt;
    return inflate_text(area + kLengthWord, length, kZlibWindow, SECURITY_TEXT_MAX - 1, false);
}

std::optional<std::string> file_copy_text(const std::vector<u8>& bytes) {
    // A full buffer reads as much text as fits, like a line reader with a bounded buffer (the text
    // buffer and its terminator).
    auto text = inflate_text(bytes.data(), bytes.size(), kZlibWindow + kGzipHeader, SECURITY_TEXT_MAX - 2, true);
    return text && !text->empty() ? text : std::nullopt;
}

std::optional<std::string> read_nvram_text() { return nvram_copy_text(sysReadSecurity(0)); }

std::optional<std::string> read_file_text() {
    const auto bytes = volume_file::read(SECURITY_FILE_PATH);
    if (!bytes) return std::nullopt;
    return file_copy_text(*bytes);
}

int store_nvram_text(const std::string& text) {
    std::vector<u8> packed(compressBound(static_cast<uLong>(text.size())) + kLengthWord);
    uLongf length = static_cast<uLongf>(packed.size() - kLengthWord);
    const bool fits = compress(packed.data() + kLengthWord, &length, reinterpret_cast<const Bytef*>(text.data()),
                               static_cast<uLong>(text.size())) == Z_OK &&
                      length < SECURITY_NVRAM_ROOM;
    const u32 word = fits ? static_cast<u32>(length) : SECURITY_NVRAM_ROOM;
    store_be<u32>(packed.data(), word);
    if (!fits) {
        sysWriteSecurity(packed.data(), 0, kLengthWord, 0);
        return 1;
    }
    // The data first, the length word last: a copy cut in between fails to inflate.
    if (sysWriteSecurity(packed.data() + kLengthWord, kLengthWord, static_cast<u32>(length), 0) != 0) return 1;
    return sysWriteSecurity(packed.data(), 0, kLengthWord, 0) == 0 ? 0 : 1;
}

}  // namespace usersecurity

int saveSecurityToNvram(const UserSecurityTable& table) {
    return usersecurity::store_nvram_text(writeSecurityStream(table));
}

int saveSecurityToFile(const UserSecurityTable& table) {
    const auto packed = gzip(writeSecurityStream(table));
    const bool written = packed && volume_file::replace(SECURITY_FILE_PATH, *packed);
    usersecurity::note_file_copy(written);
    return written ? 0 : 1;
}

int loadSecurityFromNvram(UserSecurityTable* table, u16 user, bool audit) {
    const auto text = usersecurity::read_nvram_text();
    if (!text) return 1;
    if (user == 0 || table == nullptr) return parseSecurityStream(table, *text, audit);
    return parseSecurityUserRecord(table, *text, audit, user);
}

int loadSecurityFromFile(UserSecurityTable* table, bool audit) {
    const auto text = usersecurity::read_file_text();
    return text ? parseSecurityStream(table, *text, audit) : 1;
}

int validateSecurityNvram() { return loadSecurityFromNvram(nullptr, 0, false); }
int validateSecurityFile() { return loadSecurityFromFile(nullptr, false); }
