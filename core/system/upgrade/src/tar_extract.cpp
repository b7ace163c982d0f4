/*
 * Unpacks a tar stream in one forward pass, without seeking, so it can read from a pipe.
 * BlockReader turns reads of varying length into 512-byte blocks. The main loop takes a header
 * block, checks it and creates the member, and extractFile then consumes exactly that member's
 * data blocks, which leaves the reader at the next header. Both share the one BlockReader, so a
 * block too many or too few would make file data be read as a header.
 */
#include "upgrade/tar_extract.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ios/ios.h"

namespace upgrading {
namespace {

constexpr std::size_t kBlock = 512;
// 32 x 512 = 16384 bytes, which holds one whole message of the pipe that doUpgrade creates.
constexpr std::size_t kBlocksPerRead = 32;

// Byte positions and widths of the ustar header fields used here.
constexpr std::size_t kNameOffset = 0, kNameSize = 100;
constexpr std::size_t kSizeOffset = 124, kSizeSize = 12;
constexpr std::size_t kChecksumOffset = 148, kChecksumSize = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kPrefixOffset = 345, kPrefixSize = 155;

// Whole blocks out of reads of any size (a pipe gives one message per read).
class BlockReader {
public:
    explicit BlockReader(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kBlock * kBlocksPerRead)) {}
    // False at the end of the stream or on a read error.
    bool next(char* block) {
        // A block may span reads. After a read of 700 bytes the first call takes 512; the second
        // takes the remaining 188, reads again and takes 324 more. A partial block at the end of
        // the stream gives false.
        std::size_t have = 0;
        while (have < kBlock) {
            if (start_ == end_) {
                const long n = ios::iosRead(fd_, buffer_.get(), kBlock * kBlocksPerRead);
                if (n <= 0) return false;
                start_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            const std::size_t take = std::min(kBlock - have, end_ - start_);
            std::memcpy(block + have, buffer_.get() + start_, take);
            have += take;
            start_ += take;
        }
        return true;
    }

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Accepts leading spaces, at least one octal digit, then only spaces or NULs up to the field's
// end. "00000001750" gives 1000, while a blank field or a size in binary form gives nullopt.
std::optional<std::uint64_t> octal(const char* field, std::size_t size) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    const std::size_t first = i;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Multiplying by 8 shifts three bits out, so a value that already uses them is refused
        // before it can wrap.
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (i == first) return std::nullopt;
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    return value;
}

bool checksumMatches(const char* block) {
    const std::optional<std::uint64_t> stored = octal(block + kChecksumOffset, kChecksumSize);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumSize;
        // The checksum field counts as eight spaces, since the sum was formed before it was filled
        // in. Bytes are added unsigned, or names with bytes from 0x80 up would give another sum.
        sum += inField ? ' ' : static_cast<unsigned char>(block[i]);
    }
    return sum == *stored;
}

// A name that fills its field has no terminating NUL, so the length is bounded by the field's
// width.
std::string field(const char* f, std::size_t size) { return std::string(f, strnlen(f, size)); }

// The member's name as parts, "." parts dropped; nullopt for an absolute name, a ".." part or an
// empty name.
std::optional<std::vector<std::string>> safeParts(const std::string& name) {
    if (name.empty() || name[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t from = 0;
    // "a/./b//c" gives a, b, c. Only a whole part equal to ".." is refused, so "a..b" passes. A
    // name such as "./" leaves no parts and is refused too.
    while (from <= name.size()) {
        std::size_t to = name.find('/', from);
        if (to == std::string::npos) to = name.size();
        const std::string part = name.substr(from, to - from);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        from = to + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

bool makeFolder(const std::string& path) {
    // Creating a folder that already exists can fail, which is no fault as long as the path is a
    // directory.
    if (ios::iosMkdir(path.c_str()) == 0) return true;
    ios::FileStat st{};
    return ios::iosStat(path.c_str(), &st) == 0 && st.isDirectory;
}

// Creates the folders along parts (all of them, or all but the last) below target; the full path.
std::optional<std::string> makeFolders(const std::string& target, const std::vector<std::string>& parts,
                                       bool includeLast) {
    std::string path = target;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The slash is added only where the path lacks one: "/ramDrv:0/" with parts a and b
        // becomes "/ramDrv:0/a/b".
        path += (path.empty() || path.back() != '/' ? "/" : "") + parts[i];
        const bool last = i + 1 == parts.size();
        if ((!last || includeLast) && !makeFolder(path)) return std::nullopt;
    }
    return path;
}

// Written a read's worth at a time: each write of a capacity-limited volume counts the volume.
bool extractFile(BlockReader& in, const std::string& path, std::uint64_t size) {
    const int fd = ios::iosOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    const auto pending = std::make_unique<char[]>(kBlock * kBlocksPerRead);
    std::size_t held = 0;
    // The member's blocks are read even after a failed write, so the fault is the only outcome.
    for (std::uint64_t left = size; left > 0;) {
        // There is room for a whole block here, because the buffer is emptied below as soon as
        // another would not fit.
        if (!in.next(pending.get() + held)) {
            ok = false;
            break;
        }
        // Only the last block can be partly used. A size of 700 takes 512 bytes, then 188, and the
        // 324 bytes of padding are read but not written. A size of 0 skips the loop and leaves an
        // empty file.
        const std::size_t piece = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
        held += piece;
        left -= piece;
        if (held + kBlock > kBlock * kBlocksPerRead || left == 0) {
            if (ok && ios::iosWrite(fd, pending.get(), held) != static_cast<long>(held)) ok = false;
            held = 0;
        }
        if (!ok) break;
    }
    // A failed close fails the member as well, even when each write succeeded.
    if (fd >= 0 && ios::iosClose(fd) != 0) ok = false;
    return ok;
}

bool allZero(const char* block) {
    for (std::size_t i = 0; i < kBlock; ++i)
        if (block[i] != 0) return false;
    return true;
}

}  // namespace

int tarExtract(int fd, const std::string& targetDirectory) {
    BlockReader in(fd);
    char header[kBlock];
    while (in.next(header)) {
        // This test must come before the checksum, which an all-zero block fails for want of
        // digits. One zero block ends the archive; whatever follows stays unread for the caller,
        // and doUpgrade's PipeReader drains it.
        if (allZero(header)) return 0;
        if (!checksumMatches(header)) return -1;
        std::string name = field(header + kNameOffset, kNameSize);
        const std::string prefix = field(header + kPrefixOffset, kPrefixSize);
        // ustar splits a long path: prefix "a/b" and name "c" stand for "a/b/c". The joined name
        // is what safeParts checks.
        if (!prefix.empty()) name = prefix + "/" + name;
        const std::optional<std::vector<std::string>> parts = safeParts(name);
        const std::optional<std::uint64_t> size = octal(header + kSizeOffset, kSizeSize);
        if (!parts || !size) return -1;
        const char type = header[kTypeOffset];
        std::printf("%s\n", name.c_str());
        if (type == '5') {
            if (!makeFolders(targetDirectory, *parts, true)) return -1;
        } else if (type == '0' || type == '\0') {
            // Type NUL is the older mark of a regular file. Its parent folders are made here, so
            // the archive need not list them first.
            const std::optional<std::string> path = makeFolders(targetDirectory, *parts, false);
            if (!path || !extractFile(in, *path, *size)) return -1;
        } else {
            return -1;
        }
    }
    // The stream ended without the end marker.
    return -1;
}

}  // namespace upgrading
