#pragma once
// A destination file written beside itself: bytes go to a temporary file in the same folder, which
// replaces the destination only once it is complete and flushed.
#include <cstddef>
#include <string>

namespace filecopy {

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile() { abandon(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file for destination; false when it cannot be created.
    bool open(const std::string& destination);
    // Writes all bytes; false on a short write.
    bool write(const char* bytes, std::size_t length);
    // Flushes, closes and renames the temporary file over the destination; false (and the temporary
    // file removed) when any of that fails. With expectedMd5 the closed temporary file must also
    // match that digest (checkMd5) before it replaces the destination.
    bool commit(const char* expectedMd5 = nullptr);
    // Closes and removes the temporary file; the destination stays as it was.
    void abandon();
    // The error number of the last write or commit that failed (ENOSPC: the drive is full); 0 when
    // none failed since open.
    int error() const { return error_; }

    // The temporary file's name for a destination.
    static std::string temporaryName(const std::string& destination);

private:
    int fd_ = -1;
    int error_ = 0;
    std::string destination_;
};

}  // namespace filecopy
