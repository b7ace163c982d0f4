/*
 * Carries a replacement from open through write to either commit or abandon. fd_ is -1 whenever no
 * temporary file is open, and abandon then does nothing.
 */
#include "filecopy/replacing_file.h"

#include <fcntl.h>

#include <cerrno>

#include "filecopy/file_copy.h"
#include "ios/ios.h"
#include "kernel/delete_safe.h"

namespace filecopy {

std::string ReplacingFile::temporaryName(const std::string& destination) { return destination + ".~part"; }

bool ReplacingFile::open(const std::string& destination) {
    // Must run before destination_ changes, because abandon derives the earlier temporary file's
    // name from it.
    abandon();
    error_ = 0;
    destination_ = destination;
    fd_ = ios::iosOpen(temporaryName(destination).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd_ >= 0;
}

bool ReplacingFile::write(const char* bytes, std::size_t length) {
    while (length > 0) {
        const long n = ios::iosWrite(fd_, bytes, length);
        // A write of 0 bytes is taken as EIO, since repeating it could loop forever.
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplacingFile::commit(const char* expectedMd5) {
    if (fd_ < 0) return false;
    const std::string temporary = temporaryName(destination_);
    const bool synced = ios::iosIoctl(fd_, ios::kFioSync, 0) == 0;
    if (!synced) error_ = errno;
    const bool closed = ios::iosClose(fd_) == 0;
    // After a failed sync its error number is kept, not that of the close.
    if (synced && !closed) error_ = errno;
    // With the descriptor given up, the destructor's abandon neither closes it again nor unlinks
    // anything.
    fd_ = -1;
    const bool matches = expectedMd5 == nullptr || checkMd5(temporary.c_str(), expectedMd5) == 1;
    if (synced && closed && matches) {
        if (ios::iosRename(temporary.c_str(), destination_.c_str()) == 0) return true;
        error_ = errno;
    }
    ios::iosUnlink(temporary.c_str());
    return false;
}

void ReplacingFile::abandon() {
    DeleteSafeSection safe;  // also run from destructors
    if (fd_ < 0) return;
    ios::iosClose(fd_);
    fd_ = -1;
    ios::iosUnlink(temporaryName(destination_).c_str());
}

}  // namespace filecopy
