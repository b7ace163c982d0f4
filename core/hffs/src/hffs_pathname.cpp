/*
 * Splits a path into a directory and a file name and works out the group from two hex digits in
 * the name. The constructor takes a private copy through pathCopy and parseUhh then cuts that copy
 * in place, so dirName_ and fileName_ point into name_ and own nothing. The outcome stays in
 * status_; whatGroupNum, dirMatch and fileMatch only read what the parse left behind.
 */
#include "hffs/hffs_pathname.h"

#include <cstring>

#include "hffs/hffs_encoding.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// strchr also finds the terminator of its list, hence the separate test for '\0'.
bool isForbidden(char c) { return std::strchr("*|?:<>\"", c) != nullptr && c != '\0'; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The two hex digits 8 characters before the end of a name of `length` characters.
bool groupDigits(const char* name, u32 length, u32* value) {
    if (length < 8) return false;
    const char* digits = name + length - 8;
    if (!isHexDigit(digits[0]) || !isHexDigit(digits[1])) return false;
    *value = hffsAsciiHexToUint32(digits, 2);
    return true;
}

}  // namespace

HffsPathname::HffsPathname(const char* path) {
    // pathCopy returns 0 for an empty source as well as for one that is too long, so an empty path
    // is told apart here; parseUhh still rejects it.
    copied_ = pathCopy(name_, path != nullptr ? path : "", kNameSize) != 0 || (path != nullptr && path[0] == '\0');
    parseUhh();
}

// The limit counts source characters, before doubled separators are dropped: "a//b" with a limit
// of 4 is refused although its result has three characters. With a limit of 0, dst must hold 1000
// bytes.
u32 HffsPathname::pathCopy(char* dst, const char* src, u32 limit) {
    const u32 bound = limit != 0 ? limit : 1000;
    u32 out = 0;
    u32 in = 0;
    for (; in < bound && src[in] != '\0'; ++in) {
        if (isSeparator(src[in]) && out > 0 && isSeparator(dst[out - 1])) continue;
        dst[out++] = src[in];
    }
    if (in >= bound) {
        // Too long: nothing usable, and never an unterminated copy.
        if (limit != 0)
            std::memset(dst, 0, limit);
        else
            dst[0] = '\0';
        return 0;
    }
    dst[out] = '\0';
    if (limit != 0) std::memset(dst + out, 0, limit - out);
    return out;
}

HffsStatus HffsPathname::parseUhh() {
    status_ = hffsBadPath;
    dirName_ = nullptr;
    fileName_ = nullptr;
    group_ = kNoGroup;
    rootLength_ = 0;
    if (!copied_ || name_[0] == '\0' || name_[0] == ' ') return status_;
    char* dir = isSeparator(name_[0]) ? name_ + 1 : name_;
    if (*dir == '\0') return status_;
    // Counts from the last '.' inclusive, so ".dat" gives 4. Without a dot in the file name the
    // count runs on from the directory and exceeds fileLength, which rejects the name below.
    u32 sinceDot = 0;
    char* file = nullptr;
    for (char* p = dir; *p != '\0'; ++p) {
        if (isForbidden(*p)) return status_;
        if (*p == '.') sinceDot = 0;
        ++sinceDot;
        if (isSeparator(*p)) {
            if (file != nullptr) return status_;  // a third level
            if (p[1] == ' ') return status_;
            *p = '\0';
            file = p + 1;
        }
    }
    dirName_ = dir;
    const auto dirLength = static_cast<u32>(std::strlen(dir));
    if (file == nullptr || *file == '\0') {
        rootLength_ = static_cast<u8>(dirLength > 255 ? 255 : dirLength);
        u32 value = 0;
        // A group only in 0..29: other digits mean no group.
        if (groupDigits(dir, dirLength, &value) && value < kGroupLimit) group_ = static_cast<u8>(value);
        return status_ = hffsOk;
    }
    // An empty file name was handled above as a plain directory, so fileLength is at least 1 and
    // the last index exists.
    const auto fileLength = static_cast<u32>(std::strlen(file));
    // An empty extension is stored without its '.', so such a name could never be found again.
    const bool endsInDot = file[fileLength - 1] == '.';
    if (dirLength > kMaxComponent || fileLength > kMaxComponent || sinceDot > fileLength || endsInDot) {
        dirName_ = nullptr;
        return status_;
    }
    // For "1A000042.dat" the root is 12 - 4 = 8 characters, and the digits "1A" give group 26.
    const u32 root = fileLength - sinceDot;
    u32 value = 0;
    if (root < kMinRoot || !groupDigits(file, root, &value)) {
        dirName_ = nullptr;
        return status_;
    }
    fileName_ = file;
    rootLength_ = static_cast<u8>(root);
    // The names stay set, so dirMatch and fileMatch still work, while group_ remains kNoGroup.
    if (value >= kGroupLimit) return status_ = hffsGroupOutOfRange;
    group_ = static_cast<u8>(value);
    return status_ = hffsOk;
}

HffsStatus HffsPathname::whatGroupNum(u8* group) const {
    *group = status_ == hffsOk ? group_ : kNoGroup;
    return status_;
}

HffsStatus HffsPathname::dirMatch(const char* name) const {
    if (dirName_ == nullptr) return hffsNoMatch;
    return hffs_strncmpIgnoreCase(dirName_, name, kNameSize);
}

HffsStatus HffsPathname::fileMatch(const char* name) const {
    if (fileName_ == nullptr) return hffsNoMatch;
    return hffs_strncmpIgnoreCase(fileName_, name, kNameSize);
}
