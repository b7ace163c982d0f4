/*
 * Keeps a second instrument out of a state directory with a record lock on a file inside it. take
 * opens the file and asks for the lock without waiting; on success the descriptor stays in fd_
 * until the destructor closes it, which gives the lock up.
 */
#include "state_lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

constexpr const char* kLockFile = "quillmere.lock";

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 means up to the end of the file however it grows, so an empty file can be locked
    // too.
    lock.l_len = 0;
    return lock;
}

}  // namespace

StateLock::~StateLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool StateLock::take(const std::string& dir, std::string* error) {
    const std::string path = (std::filesystem::path(dir) / kLockFile).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
    // A record lock, as it tells who holds it (the holder's id written below is only for people).
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        // Saved first, as the calls below may change errno.
        const int reason = errno;
        struct flock holder = wholeFile(F_WRLCK);
        // F_UNLCK here means the holder let go after the refusal, so there is no id to report.
        const bool known = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
        ::close(fd);
        if (reason == EACCES || reason == EAGAIN) {
            *error = "state directory " + dir + " is in use by the instrument with process id " +
                     (known ? std::to_string(holder.l_pid) : std::string("(unknown)"));
        } else {
            *error = "cannot lock " + path + ": " + std::strerror(reason);
        }
        return false;
    }
    // The lock holds without this note; nothing relies on the file's contents.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so a shorter id leaves no digits of a longer one behind.
    [[maybe_unused]] const bool noted =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    fd_ = fd;
    return true;
}
