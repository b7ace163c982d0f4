// A device served by a folder of the host: each call maps the device path under the folder.
// Symbolic links inside the folder that point out of it are refused like "..". A folder with a
// capacity is a volume of that size: what it holds is counted in blocks, as a FAT volume allocates
// them, and a write or folder that would not fit is refused whole with ENOSPC. The count is taken
// by walking the folder once and then kept by every call that changes it, so a write costs no walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "base/durable_file.h"
#include "ios/ios.h"

namespace ios {
namespace {

constexpr std::uint64_t kVolumeBlock = 512;

std::uint64_t blocksOf(std::uint64_t bytes) { return (bytes + kVolumeBlock - 1) / kVolumeBlock; }

class HostFolderDriver : public Driver {
public:
    HostFolderDriver(std::string folder, bool keepAttributes, std::uint64_t capacity)
        : folder_(std::move(folder)), keepAttributes_(keepAttributes), totalBlocks_(capacity / kVolumeBlock) {}

    int open(const std::string& path, int flags, int mode) override {
        bool missing = false;
        const std::optional<std::string> host = inside(path, &missing);
        if (!host) return -1;
        // Nothing there and nothing to create: answered by the walk alone (a file polled for
        // costs one lstat while it is absent).
        if (missing && (flags & O_CREAT) == 0) {
            errno = ENOENT;
            return -1;
        }
        // A new file is its owner's alone and starts with no attribute bits.
        mode = keepAttributes_ ? kOwnerMode : (mode & S_IRWXU);
        std::unique_lock<std::mutex> volume(volumeLock_, std::defer_lock);
        std::uint64_t truncated = 0;
        if (totalBlocks_ != 0) {
            volume.lock();
            checkMedium();
            if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) truncated = blocksAt(*host);
        }
        const int handle = ::open(host->c_str(), flags | O_CLOEXEC, mode);
        if (handle >= 0 && used_) *used_ -= std::min(truncated, *used_);
        return handle;
    }
    long read(int handle, char* buffer, std::size_t length) override { return ::read(handle, buffer, length); }
    long write(int handle, const char* buffer, std::size_t length) override {
        std::unique_lock<std::mutex> volume(volumeLock_, std::defer_lock);
        if (totalBlocks_ != 0) {
            volume.lock();
            counted();
            const std::optional<std::uint64_t> size = sizeOf(handle);
            const std::optional<std::uint64_t> more = size ? growthOf(handle, *size, length) : std::nullopt;
            if (!more || !roomFor(*more)) return -1;
            if (durable_file::writeAll(handle, buffer, length)) {
                *used_ += *more;
                return static_cast<long>(length);
            }
            // Part of it may have landed.
            const int error = errno;
            const std::optional<std::uint64_t> after = sizeOf(handle);
            if (after && *after > *size) *used_ += blocksOf(*after) - blocksOf(*size);
            errno = error;
            return -1;
        }
        return durable_file::writeAll(handle, buffer, length) ? static_cast<long>(length) : -1;
    }
    int close(int handle) override { return ::close(handle); }
    long lseek(int handle, long offset, int whence) override { return ::lseek(handle, offset, whence); }
    int ioctl(int handle, int function, std::intptr_t arg) override {
        if (function == kFioSync) return durable_file::sync(handle) ? 0 : -1;
        if (function == kFioFstatGet && arg != 0) {
            struct stat st {};
            if (::fstat(handle, &st) != 0) return -1;
            fill(st, reinterpret_cast<FileStat*>(arg));
            return 0;
        }
        if (function == kFioStatfsGet && arg != 0 && totalBlocks_ != 0) {
            std::lock_guard<std::mutex> volume(volumeLock_);
            const std::uint64_t used = std::min(counted(), totalBlocks_);
            *reinterpret_cast<FsStat*>(arg) =
                FsStat{static_cast<std::uint32_t>(kVolumeBlock), clip(totalBlocks_), clip(totalBlocks_ - used)};
            return 0;
        }
        if (function == kFioStatfsGet && arg != 0) {
            struct statvfs vfs {};
            if (::fstatvfs(handle, &vfs) != 0) return -1;
            auto* out = reinterpret_cast<FsStat*>(arg);
            out->blockSize = static_cast<std::uint32_t>(vfs.f_frsize);
            out->totalBlocks = clip(vfs.f_blocks);
            out->freeBlocks = clip(vfs.f_bavail);
            return 0;
        }
        if (function == kFioAttribSet && keepAttributes_) {
            return ::fchmod(handle, kOwnerMode | (static_cast<mode_t>(arg) & kAttributeBits));
        }
        if (function == kFioNRead && arg != 0) {
            struct stat st {};
            const off_t pos = ::lseek(handle, 0, SEEK_CUR);
            if (::fstat(handle, &st) != 0 || pos < 0) return -1;
            *reinterpret_cast<int*>(arg) = static_cast<int>(st.st_size > pos ? st.st_size - pos : 0);
            return 0;
        }
        errno = ENOTSUP;
        return -1;
    }
    int openDir(const std::string& path) override {
        const std::optional<std::string> host = inside(path);
        if (!host) return -1;
        DIR* d = ::opendir(host->c_str());
        if (d == nullptr) return -1;
        std::lock_guard<std::mutex> guard(lock_);
        const int handle = nextDir_++;
        dirs_[handle] = d;
        return handle;
    }
    int readDir(int handle, std::string* name) override {
        DIR* d = dir(handle);
        if (d == nullptr) return -1;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (e == nullptr) return errno == 0 ? 0 : -1;
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            *name = n;
            return 1;
        }
    }
    int closeDir(int handle) override {
        DIR* d = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto it = dirs_.find(handle);
            if (it == dirs_.end()) {
                errno = EBADF;
                return -1;
            }
            d = it->second;
            dirs_.erase(it);
        }
        return ::closedir(d);
    }
    int unlink(const std::string& path) override {
        return removing(path, [](const char* p) { return ::unlink(p); });
    }
    int mkdir(const std::string& path) override {
        std::unique_lock<std::mutex> volume(volumeLock_, std::defer_lock);
        if (totalBlocks_ != 0) {
            volume.lock();
            if (!roomFor(1)) return -1;
        }
        const int rc = withHost(path, [](const char* p) { return ::mkdir(p, S_IRWXU); });
        if (rc == 0 && used_) *used_ += 1;
        return rc;
    }
    int rmdir(const std::string& path) override {
        return removing(path, [](const char* p) { return ::rmdir(p); });
    }
    int rename(const std::string& from, const std::string& to) override {
        const std::optional<std::string> a = inside(from);
        const std::optional<std::string> b = inside(to);
        if (!a || !b) return -1;
        std::unique_lock<std::mutex> volume(volumeLock_, std::defer_lock);
        std::uint64_t replaced = 0;
        if (totalBlocks_ != 0) {
            volume.lock();
            replaced = blocksAt(*b);
        }
        if (!durable_file::renameSynced(*a, *b)) return -1;
        if (used_) *used_ -= std::min(replaced, *used_);
        return 0;
    }
    int stat(const std::string& path, FileStat* out) override {
        const std::optional<std::string> host = inside(path);
        if (!host) return -1;
        struct stat st {};
        if (::stat(host->c_str(), &st) != 0) return -1;
        fill(st, out);
        return 0;
    }
    int utime(const std::string& path, std::int64_t seconds) override {
        const std::optional<std::string> host = inside(path);
        if (!host) return -1;
        const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        return ::utimensat(AT_FDCWD, host->c_str(), times, 0);
    }
    // Whoever takes the host path may change the file behind the driver: count afresh next time.
    std::optional<std::string> hostPath(const std::string& path) override {
        if (totalBlocks_ != 0) {
            std::lock_guard<std::mutex> volume(volumeLock_);
            used_.reset();
        }
        return inside(path);
    }

private:
    static constexpr mode_t kOwnerMode = 0600;
    static constexpr mode_t kAttributeBits = 077;

    static std::uint32_t clip(std::uint64_t blocks) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, UINT32_MAX));
    }

    static std::optional<std::uint64_t> sizeOf(int handle) {
        struct stat st {};
        if (::fstat(handle, &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Blocks the write would add to its file (a write past the end allocates the gap, as FAT does).
    static std::optional<std::uint64_t> growthOf(int handle, std::uint64_t size, std::size_t length) {
        const int flags = ::fcntl(handle, F_GETFL);
        const off_t pos = ::lseek(handle, 0, SEEK_CUR);
        if (flags < 0 || pos < 0) return std::nullopt;
        const std::uint64_t end = ((flags & O_APPEND) != 0 ? size : static_cast<std::uint64_t>(pos)) + length;
        return end > size ? blocksOf(end) - blocksOf(size) : 0;
    }

    // Every file takes its blocks and every folder below the root one.
    static std::uint64_t entryBlocks(const struct stat& st) {
        return S_ISDIR(st.st_mode) ? 1 : blocksOf(static_cast<std::uint64_t>(st.st_size));
    }
    static std::uint64_t blocksAt(const std::string& host) {
        struct stat st {};
        return ::lstat(host.c_str(), &st) == 0 ? entryBlocks(st) : 0;
    }

    // Under volumeLock_: false (ENOSPC) when so many more blocks would pass the capacity.
    bool roomFor(std::uint64_t blocks) {
        if (blocks == 0 || counted() + blocks <= totalBlocks_) return true;
        errno = ENOSPC;
        return false;
    }

    // Under volumeLock_: a medium taken away, or another one in its place (the stick pulled and
    // plugged back, perhaps changed elsewhere), is counted afresh when next needed.
    void checkMedium() {
        struct stat st {};
        if (::stat(folder_.c_str(), &st) != 0) {
            used_.reset();
            return;
        }
        if (st.st_dev != medium_.st_dev || st.st_ino != medium_.st_ino) used_.reset();
    }

    // Under volumeLock_: what the folder holds, walked when not known. What cannot be read counts
    // as nothing.
    std::uint64_t counted() {
        if (used_) return *used_;
        namespace fs = std::filesystem;
        std::error_code ec;
        std::uint64_t blocks = 0;
        if (::stat(folder_.c_str(), &medium_) != 0) medium_ = {};
        const auto options = fs::directory_options::skip_permission_denied;
        for (fs::recursive_directory_iterator it(folder_, options, ec), end; !ec && it != end; it.increment(ec)) {
            blocks += blocksAt(it->path().string());
        }
        used_ = blocks;
        return blocks;
    }

    // unlink or rmdir, taking what the entry held off the count.
    template <typename F>
    int removing(const std::string& path, F f) {
        const std::optional<std::string> host = inside(path);
        if (!host) return -1;
        std::unique_lock<std::mutex> volume(volumeLock_, std::defer_lock);
        std::uint64_t held = 0;
        if (totalBlocks_ != 0) {
            volume.lock();
            held = blocksAt(*host);
        }
        const int rc = f(host->c_str());
        if (rc == 0 && used_) *used_ -= std::min(held, *used_);
        return rc;
    }

    void fill(const struct stat& st, FileStat* out) const {
        out->isDirectory = S_ISDIR(st.st_mode);
        out->size = static_cast<std::uint64_t>(st.st_size);
        out->modified = static_cast<std::int64_t>(st.st_mtime);
        out->attributes =
            keepAttributes_ && !out->isDirectory ? static_cast<std::uint8_t>(st.st_mode & kAttributeBits) : 0;
    }

    template <typename F>
    int withHost(const std::string& path, F f) {
        const std::optional<std::string> host = inside(path);
        return host ? f(host->c_str()) : -1;
    }

    // The host path, when the deepest existing part of it still lies in the folder. `missing`, when
    // given, is set when the path was found not to exist (it is left alone when that is unknown).
    std::optional<std::string> inside(const std::string& path, bool* missing = nullptr) const {
        namespace fs = std::filesystem;
        const std::string host = path.empty() ? folder_ : folder_ + "/" + path;
        switch (below(host)) {
            case Below::Inside: return host;
            case Below::Missing:
                if (missing != nullptr) *missing = true;
                return host;
            case Below::Unsettled: break;
        }
        std::error_code ec;
        const fs::path root = fs::weakly_canonical(folder_, ec);
        const fs::path real = fs::weakly_canonical(host, ec);
        if (ec) {
            errno = ENOENT;
            return std::nullopt;
        }
        const std::string r = root.string();
        const std::string p = real.string();
        if (p.compare(0, r.size(), r) != 0 || (p.size() > r.size() && p[r.size()] != '/')) {
            errno = EACCES;
            return std::nullopt;
        }
        return host;
    }

    // Inside (Missing, when it does not exist) when the part of the host path below the folder has
    // no empty, "." or ".." component and, as far as it exists, no symbolic link: then it cannot
    // leave the folder, and one lstat per component settles what a full resolution of both paths
    // would. Anything else is Unsettled and takes the full resolution.
    enum class Below { Inside, Missing, Unsettled };
    Below below(std::string host) const {
        if (host.size() == folder_.size()) return Below::Inside;
        const std::string_view rest = std::string_view(host).substr(folder_.size() + 1);
        for (std::size_t begin = 0; begin <= rest.size();) {
            const std::size_t end = std::min(rest.find('/', begin), rest.size());
            const std::string_view part = rest.substr(begin, end - begin);
            if (part.empty() || part == "." || part == "..") return Below::Unsettled;
            begin = end + 1;
        }
        for (std::size_t end = folder_.size() + 1; end <= host.size(); ++end) {
            if (end < host.size() && host[end] != '/') continue;
            const char kept = host[end];
            host[end] = '\0';
            struct stat st {};
            const int rc = ::lstat(host.c_str(), &st);
            host[end] = kept;
            // Below a missing component nothing exists that could lead out.
            if (rc != 0) return errno == ENOENT ? Below::Missing : Below::Unsettled;
            if (S_ISLNK(st.st_mode)) return Below::Unsettled;
        }
        return Below::Inside;
    }

    DIR* dir(int handle) {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = dirs_.find(handle);
        if (it == dirs_.end()) {
            errno = EBADF;
            return nullptr;
        }
        return it->second;
    }

    std::string folder_;
    bool keepAttributes_;
    std::uint64_t totalBlocks_;          // 0: no capacity of its own, the host disk's figures
    std::mutex volumeLock_;              // a write's room is checked and taken in one step
    std::optional<std::uint64_t> used_;  // blocks held, while known
    struct stat medium_ {};              // the folder the count was taken of
    std::mutex lock_;
    std::map<int, DIR*> dirs_;
    int nextDir_ = 1;
};

}  // namespace

std::shared_ptr<Driver> makeHostFolderDriver(const std::string& folder, bool keepAttributes, std::uint64_t capacity) {
    return std::make_shared<HostFolderDriver>(folder, keepAttributes, capacity);
}

int iosMountFolder(const std::string& name, const std::string& folder, std::uint64_t capacity) {
    if (iosDevExists(name)) iosDevDelete(name);
    return iosDevAdd(name, makeHostFolderDriver(folder, false, capacity));
}

int iosMountStateDir(const std::string& stateDir) {
    int rc = 0;
    for (const char* name : {"startup", "system", "usb0"}) {
        if (iosMountFolder(std::string("/") + name, stateDir + "/" + name, 0) != 0) rc = -1;
    }
    return rc;
}

int iosMountHistoryFolder(const std::string& stateDir) {
    if (iosDevExists("/history")) return 0;
    const std::string folder = stateDir + "/history";
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) return -1;
    return iosDevAdd("/history", makeHostFolderDriver(folder, true));
}

}  // namespace ios
