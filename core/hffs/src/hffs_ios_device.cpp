// "/history" in the I/O system: the device's calls (host open flags, paths relative to the device)
// become the history file system's entry points (their own open flags, paths from the device root).
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "hffs/hffs_vx_driver.h"
#include "hffs_vx_state.h"
#include "ios/ios.h"
#include "kernel/kernel.h"

namespace {

// The file system's own open flags.
constexpr int kCreat = 0x200;
constexpr int kTrunc = 0x400;

// Puts the device root in front: "a/b" becomes "/a/b", and an empty path becomes "/", the root
// itself.
std::string devicePath(const std::string& path) { return "/" + path; }

// -1 with the host error number that stands for the task's file-system error number.
int failed() {
    // Only a missing file keeps its meaning for the caller; any other file-system error shows up
    // as EIO.
    errno = errnoGet() == kHffsErrNotFound ? ENOENT : EIO;
    return -1;
}

// Lets handles, byte counts and zero through unchanged and turns any negative result into -1 with
// errno set.
int checked(int rc) { return rc < 0 ? failed() : rc; }

// Adapter between the two interfaces. Handles are the file system's own and pass through
// untouched, so the object keeps no state per open file.
class HistoryDevice : public ios::Driver {
public:
    explicit HistoryDevice(HffsDevice* device) : device_(device) {}

    // The access mode goes through as it is, and create and truncate are translated: O_RDWR |
    // O_CREAT becomes O_RDWR | 0x200. Other host flags, such as O_APPEND, are dropped.
    int open(const std::string& path, int flags, int mode) override {
        (void)mode;
        int own = flags & O_ACCMODE;
        if ((flags & O_CREAT) != 0) own |= kCreat;
        if ((flags & O_TRUNC) != 0) own |= kTrunc;
        return checked(hffsOpen(device_, devicePath(path).c_str(), own));
    }
    long read(int handle, char* buffer, std::size_t length) override {
        return checked(hffsRead(handle, buffer, length));
    }
    long write(int handle, const char* buffer, std::size_t length) override {
        return checked(hffsWrite(handle, buffer, length));
    }
    int close(int handle) override { return checked(hffsClose(handle)); }
    // The file system is given absolute positions only, so the base is fetched first and the
    // offset added here. With a size of 1000, SEEK_END and -100 give position 900, which is also
    // the return value.
    long lseek(int handle, long offset, int whence) override {
        long base = 0;
        if (whence == SEEK_CUR) {
            base = hffsIoctl(handle, hffsIoWhere, 0);
            if (base < 0) return failed();
        } else if (whence == SEEK_END) {
            ios::FileStat st;
            if (hffsIoctl(handle, hffsIoFstatGet, reinterpret_cast<std::intptr_t>(&st)) != 0) return failed();
            base = static_cast<long>(st.size);
        } else if (whence != SEEK_SET) {
            errno = EINVAL;
            return -1;
        }
        const long position = base + offset;
        // The position must fit in 32 unsigned bits. Whether it lies beyond the end of the file is
        // left to the seek itself.
        if (position < 0 || position > 0xFFFFFFFFL) {
            errno = EINVAL;
            return -1;
        }
        return hffsIoctl(handle, hffsIoSeek, position) == 0 ? position : failed();
    }
    int ioctl(int handle, int function, std::intptr_t arg) override {
        // The volume status comes under the I/O system's own code.
        return checked(hffsIoctl(handle, function == ios::kFioStatfsGet ? hffsIoFstatFsGet : function, arg));
    }
    int openDir(const std::string& path) override { return checked(hffsOpen(device_, devicePath(path).c_str(), 0)); }
    // Returns 1 with a name, 0 at the end of the directory and -1 on failure.
    int readDir(int handle, std::string* name) override {
        HffsDirStream stream{};
        // The end and a failure both leave the success branch, and only the error number tells
        // them apart, so an old value must be cleared before the call.
        errnoSet(0);
        if (hffsIoctl(handle, hffsIoReadDir, reinterpret_cast<std::intptr_t>(&stream)) == 0 && stream.status == 0) {
            *name = stream.name;
            return 1;
        }
        return errnoGet() == 0 ? 0 : failed();  // the end of a directory leaves the error number alone
    }
    int closeDir(int handle) override { return close(handle); }
    int unlink(const std::string& path) override { return checked(hffsRemove(device_, devicePath(path).c_str())); }
    int rename(const std::string& from, const std::string& to) override {
        (void)from;
        (void)to;
        errno = ENOTSUP;  // history files keep their names
        return -1;
    }
    // Making a directory is an ioctl and needs an open handle, so one is opened on the device for
    // this call and closed whatever the outcome. The new path travels as a pointer in the
    // argument, which is why the string is held in a local until the ioctl returns.
    int mkdir(const std::string& path) override {
        const int fd = hffsOpen(device_, "", O_RDONLY);
        if (fd < 0) return failed();
        const std::string where = devicePath(path);
        const int rc = hffsIoctl(fd, hffsIoMkDir, reinterpret_cast<std::intptr_t>(where.c_str()));
        hffsClose(fd);
        return checked(rc);
    }
    int rmdir(const std::string& path) override { return unlink(path); }
    // There is no status call by path here: the file is opened read-only, the ioctl fills *out
    // directly, and the handle is closed before the result is passed on.
    int stat(const std::string& path, ios::FileStat* out) override {
        const int fd = hffsOpen(device_, devicePath(path).c_str(), O_RDONLY);
        if (fd < 0) return failed();
        const int rc = hffsIoctl(fd, hffsIoFstatGet, reinterpret_cast<std::intptr_t>(out));
        hffsClose(fd);
        return checked(rc);
    }

private:
    // Not owned; it has to outlive the driver registered with the I/O system.
    HffsDevice* device_;
};

}  // namespace

namespace hffs_vx {

bool hffsDevCreate(const char* name, HffsDevice* device) {
    return ios::iosDevAdd(name, std::make_shared<HistoryDevice>(device)) == 0;
}

void removeIosDevice(const char* name) { ios::iosDevDelete(name); }

}  // namespace hffs_vx
