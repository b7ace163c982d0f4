/*
 * Turns paths and descriptor numbers into calls on the drivers behind them. Path calls go through
 * resolve(), which picks the device and hands the driver a cleaned relative path; descriptor calls
 * go through lookup(), which finds the driver and its own handle. Both tables are shared by all
 * threads under g_lock, which is held only for the table work and released before a driver's
 * operation is called, so a driver that blocks does not hold up the other devices.
 */
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "ios/ios.h"
#include "kernel/delete_safe.h"

namespace ios {
namespace {

// The shared pointer keeps the driver alive while a descriptor is open, even after its device is
// deleted.
struct Open {
    std::shared_ptr<Driver> driver;
    int handle;
};

std::mutex g_lock;
std::map<std::string, std::shared_ptr<Driver>> g_devices;
std::map<int, Open> g_fds;
// Counts up and is not set back by iosReset(), so an old descriptor fails with EBADF instead of
// reaching a file opened later. Numbers 0 to 2 are not handed out.
int g_nextFd = 3;

// The device name is kept beside the driver so that iosRename() can tell whether two paths lie on
// the same device.
struct Resolved {
    std::shared_ptr<Driver> driver;
    std::string device;
    std::string rest;
};

// Splits a path into its device and the normalised remainder. ".." that would climb out of the
// device, and any path on no device, are refused. The remainder is the one string built.
std::optional<Resolved> resolve(const char* path) {
    if (path == nullptr || path[0] != '/') {
        errno = ENODEV;
        return std::nullopt;
    }
    const std::string_view view(path);
    Resolved out;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Points into g_devices, so it is valid only under the lock; what is needed is copied out
        // before the lock goes.
        const std::map<std::string, std::shared_ptr<Driver>>::value_type* best = nullptr;
        for (const auto& entry : g_devices) {
            const std::string& name = entry.first;
            // The name must end at a component border: "/usb0/a" is on "/usb0", "/usb01/a" is not.
            if (view.starts_with(name) && (view.size() == name.size() || view[name.size()] == '/')) {
                // The longest name wins, so a device "/a/b" takes its paths ahead of a device
                // "/a".
                if (best == nullptr || name.size() > best->first.size()) best = &entry;
            }
        }
        if (best == nullptr) {
            errno = ENODEV;
            return std::nullopt;
        }
        out.driver = best->second;
        out.device = best->first;
    }
    // Components are never empty, so an empty remainder is one with no component left to climb.
    std::string& rest = out.rest;
    rest.reserve(view.size());
    std::size_t i = out.device.size();
    while (i < view.size()) {
        // Without a further slash, find() gives npos and min() makes the end of the path the end
        // of the part. The step to j + 1 then passes the end and stops the loop.
        const std::size_t j = std::min(view.find('/', i), view.size());
        const std::string_view part = view.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        // Drops the last component kept so far. "/usb0/a/../b" gives "b", while "/usb0/a/../../b"
        // is refused, as its second ".." finds nothing left to drop.
        if (part == "..") {
            if (rest.empty()) {
                errno = EACCES;
                return std::nullopt;
            }
            const std::size_t slash = rest.rfind('/');
            rest.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (!rest.empty()) rest += '/';
        rest += part;
    }
    return out;
}

std::optional<Open> lookup(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_fds.find(fd);
    if (it == g_fds.end()) {
        errno = EBADF;
        return std::nullopt;
    }
    // Returned as a copy, so the caller can use the driver without the lock.
    return it->second;
}

}  // namespace

struct Dir {
    std::shared_ptr<Driver> driver;
    int handle;
};

int iosDevAdd(const std::string& name, std::shared_ptr<Driver> driver) {
    // A trailing slash would defeat the border test in resolve(), and "/" alone is too short to be
    // a name.
    if (name.size() < 2 || name[0] != '/' || name.back() == '/' || !driver) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    // emplace() leaves an existing device in place, so a taken name gives -1 and the old driver
    // stays.
    return g_devices.emplace(name, std::move(driver)).second ? 0 : -1;
}

int iosDevDelete(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Descriptors already open go on working. If this was the last reference, the driver's
    // destructor runs under g_lock, so it must not call back into these functions.
    return g_devices.erase(name) == 1 ? 0 : -1;
}

bool iosDevExists(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_devices.count(name) == 1;
}

void iosReset() {
    std::map<int, Open> fds;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Takes the descriptors out under the lock and closes them after it, so a concurrent
        // iosClose() cannot close the same handle twice.
        fds.swap(g_fds);
        g_devices.clear();
    }
    for (auto& [fd, open] : fds) open.driver->close(open.handle);
}

int iosOpen(const char* path, int flags, int mode) {
    const std::optional<Resolved> r = resolve(path);
    if (!r) return -1;
    // The descriptor is entered only once the driver has succeeded, so a failed open uses up no
    // number and leaves the driver's errno.
    const int handle = r->driver->open(r->rest, flags, mode);
    if (handle < 0) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    const int fd = g_nextFd++;
    g_fds[fd] = Open{r->driver, handle};
    return fd;
}

long iosRead(int fd, char* buffer, std::size_t length) {
    const std::optional<Open> o = lookup(fd);
    return o ? o->driver->read(o->handle, buffer, length) : -1;
}

long iosWrite(int fd, const char* buffer, std::size_t length) {
    const std::optional<Open> o = lookup(fd);
    return o ? o->driver->write(o->handle, buffer, length) : -1;
}

int iosClose(int fd) {
    // A close always completes, also for a task being deleted: a file's last bytes are kept, and
    // destructors close files.
    DeleteSafeSection safe;
    Open o;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto it = g_fds.find(fd);
        if (it == g_fds.end()) {
            errno = EBADF;
            return -1;
        }
        o = it->second;
        // Removed before the driver closes it: of two closes of one descriptor only one reaches
        // the driver, and the number is gone even when that close fails.
        g_fds.erase(it);
    }
    return o.driver->close(o.handle);
}

long iosLseek(int fd, long offset, int whence) {
    const std::optional<Open> o = lookup(fd);
    return o ? o->driver->lseek(o->handle, offset, whence) : -1;
}

int iosIoctl(int fd, int function, std::intptr_t arg) {
    const std::optional<Open> o = lookup(fd);
    return o ? o->driver->ioctl(o->handle, function, arg) : -1;
}

int iosUnlink(const char* path) {
    const std::optional<Resolved> r = resolve(path);
    return r ? r->driver->unlink(r->rest) : -1;
}

int iosRename(const char* from, const char* to) {
    const std::optional<Resolved> a = resolve(from);
    const std::optional<Resolved> b = resolve(to);
    if (!a || !b) return -1;
    // Names are compared, not drivers, so two devices served by one driver still count as
    // different.
    if (a->device != b->device) {
        errno = EXDEV;
        return -1;
    }
    return a->driver->rename(a->rest, b->rest);
}

int iosMkdir(const char* path) {
    const std::optional<Resolved> r = resolve(path);
    return r ? r->driver->mkdir(r->rest) : -1;
}

int iosRmdir(const char* path) {
    const std::optional<Resolved> r = resolve(path);
    return r ? r->driver->rmdir(r->rest) : -1;
}

int iosStat(const char* path, FileStat* out) {
    const std::optional<Resolved> r = resolve(path);
    return r ? r->driver->stat(r->rest, out) : -1;
}

int iosUtime(const char* path, std::int64_t seconds) {
    const std::optional<Resolved> r = resolve(path);
    return r ? r->driver->utime(r->rest, seconds) : -1;
}

int iosFstat(int fd, FileStat* out) { return iosIoctl(fd, kFioFstatGet, reinterpret_cast<std::intptr_t>(out)); }

int iosStatfs(const char* path, FsStat* out) {
    const int fd = iosOpen(path, O_RDONLY);
    if (fd < 0) return -1;
    // Only the result of this call is returned; the descriptor is closed whether it succeeds or
    // not.
    const int rc = iosIoctl(fd, kFioStatfsGet, reinterpret_cast<std::intptr_t>(out));
    iosClose(fd);
    return rc;
}

OpenDir iosOpenDir(const char* path) {
    const std::optional<Resolved> r = resolve(path);
    if (!r) return nullptr;
    const int handle = r->driver->openDir(r->rest);
    // A null OpenDir does not run its closer. Open directories are not in g_fds, so iosReset()
    // leaves them to their holder.
    return OpenDir(handle < 0 ? nullptr : new Dir{r->driver, handle});
}

int iosReadDir(Dir* dir, std::string* name) {
    // Lets a caller pass on the result of a failed iosOpenDir() and get an error.
    if (dir == nullptr) {
        errno = EBADF;
        return -1;
    }
    return dir->driver->readDir(dir->handle, name);
}

int iosCloseDir(Dir* dir) {
    if (dir == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Freed also when the close ends the calling task (a task deleted in the driver's wait).
    const std::unique_ptr<Dir> owned(dir);
    // The Dir is freed even when the driver reports failure, so it must not be used or closed
    // again. A caller holding an OpenDir has to release() it before calling this by hand.
    return owned->driver->closeDir(owned->handle);
}

std::optional<std::string> iosHostPath(const char* path) {
    const std::optional<Resolved> r = resolve(path);
    if (!r) return std::nullopt;
    std::optional<std::string> host = r->driver->hostPath(r->rest);
    // Set here because the base driver's hostPath() returns nullopt without touching errno.
    if (!host) errno = ENOTSUP;
    return host;
}

std::FILE* iosFopen(const char* path, const char* mode) {
    const std::optional<std::string> host = iosHostPath(path);
    // The stream is the host's own: it has no descriptor here, is closed with fclose(), and
    // iosReset() does not close it.
    return host ? std::fopen(host->c_str(), mode) : nullptr;
}

}  // namespace ios
