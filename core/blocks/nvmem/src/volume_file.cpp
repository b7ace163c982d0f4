/*
 * Wraps the I/O system's descriptor calls into file operations that open, work and close within
 * one call, reporting failure as nullopt or false.
 */
#include "nvmem/volume_file.h"

#include <fcntl.h>

#include "ios/ios.h"

namespace volume_file {
namespace {

bool writeAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        // A write may take fewer bytes than asked, so the rest is offered again; zero counts as
        // failure, or the loop could spin forever.
        const long written = ios::iosWrite(fd, bytes, length);
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<std::vector<u8>> read(const std::string& path) {
    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::vector<u8> bytes;
    char chunk[8192];
    long got = 0;
    while ((got = ios::iosRead(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    ios::iosClose(fd);
    // Zero means end of file, so an empty file yields an empty vector; a negative result discards
    // what was read.
    if (got < 0) return std::nullopt;
    return bytes;
}

bool replace(const std::string& path, const std::vector<u8>& bytes) {
    const std::string temporary = path + ".tmp";
    const int fd = ios::iosOpen(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    // The flush must precede the rename, or a cut could leave the final name on incomplete data.
    const bool written = writeAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size()) &&
                         ios::iosIoctl(fd, ios::kFioSync, 0) == 0;
    const bool closed = ios::iosClose(fd) == 0;
    if (!written || !closed || ios::iosRename(temporary.c_str(), path.c_str()) != 0) {
        ios::iosUnlink(temporary.c_str());
        return false;
    }
    return true;
}

bool append(const std::string& path, const std::string& bytes) {
    const int fd = ios::iosOpen(path.c_str(), O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    // The file opens at position 0, where writing would overwrite the oldest bytes, hence the
    // seek.
    const bool written = ios::iosLseek(fd, 0, SEEK_END) >= 0 && writeAll(fd, bytes.data(), bytes.size());
    // Closing comes first in the expression so that a failed write still releases the descriptor.
    return ios::iosClose(fd) == 0 && written;
}

std::optional<u64> size(const std::string& path) {
    ios::FileStat st;
    if (ios::iosStat(path.c_str(), &st) != 0 || st.isDirectory) return std::nullopt;
    return st.size;
}

// A file that cannot be opened for reading counts as missing.
bool exists(const std::string& path) {
    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ios::iosClose(fd);
    return true;
}

bool remove(const std::string& path) { return ios::iosUnlink(path.c_str()) == 0; }

}  // namespace volume_file
