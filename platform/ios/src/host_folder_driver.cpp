// A device served by a folder of the host: each call maps the device path under the folder.
// Symbolic links inside the folder that point out of it are refused like "..".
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

#include "base/durable_file.h"
#include "ios/ios.h"

namespace ios {
namespace {

class HostFolderDriver : public Driver {
public:
    HostFolderDriver(std::string folder, bool keepAttributes)
        : folder_(std::move(folder)), keepAttributes_(keepAttributes) {}

    int open(const std::string& path, int flags, int mode) override {
        const std::optional<std::string> host = inside(path);
        if (!host) return -1;
        // A new file starts with no attribute bits.
        if (keepAttributes_) mode = kOwnerMode;
        return ::open(host->c_str(), flags | O_CLOEXEC, mode);
    }
    long read(int handle, char* buffer, std::size_t length) override { return ::read(handle, buffer, length); }
    long write(int handle, const char* buffer, std::size_t length) override {
        return durable_file::writeAll(handle, buffer, length) ? static_cast<long>(length) : -1;
    }
    int close(int handle) override { return ::close(handle); }
    long lseek(int handle, long offset, int whence) override { return ::lseek(handle, offset, whence); }
    int ioctl(int handle, int function, std::intptr_t arg) override {
        if (function == kFioSync) return ::fsync(handle);
        if (function == kFioFstatGet && arg != 0) {
            struct stat st {};
            if (::fstat(handle, &st) != 0) return -1;
            fill(st, reinterpret_cast<FileStat*>(arg));
            return 0;
        }
        if (function == kFioStatfsGet && arg != 0) {
            struct statvfs vfs {};
            if (::fstatvfs(handle, &vfs) != 0) return -1;
            auto* out = reinterpret_cast<FsStat*>(arg);
            out->blockSize = static_cast<std::uint32_t>(vfs.f_frsize);
            out->totalBlocks = static_cast<std::uint32_t>(std::min<fsblkcnt_t>(vfs.f_blocks, UINT32_MAX));
            out->freeBlocks = static_cast<std::uint32_t>(std::min<fsblkcnt_t>(vfs.f_bavail, UINT32_MAX));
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
        return withHost(path, [](const char* p) { return ::unlink(p); });
    }
    int mkdir(const std::string& path) override {
        return withHost(path, [](const char* p) { return ::mkdir(p, 0755); });
    }
    int rmdir(const std::string& path) override {
        return withHost(path, [](const char* p) { return ::rmdir(p); });
    }
    int rename(const std::string& from, const std::string& to) override {
        const std::optional<std::string> a = inside(from);
        const std::optional<std::string> b = inside(to);
        if (!a || !b) return -1;
        return durable_file::renameSynced(*a, *b) ? 0 : -1;
    }
    int stat(const std::string& path, FileStat* out) override {
        const std::optional<std::string> host = inside(path);
        if (!host) return -1;
        struct stat st {};
        if (::stat(host->c_str(), &st) != 0) return -1;
        fill(st, out);
        return 0;
    }
    std::optional<std::string> hostPath(const std::string& path) override { return inside(path); }

private:
    static constexpr mode_t kOwnerMode = 0600;
    static constexpr mode_t kAttributeBits = 077;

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

    // The host path, when the deepest existing part of it still lies in the folder.
    std::optional<std::string> inside(const std::string& path) const {
        namespace fs = std::filesystem;
        const std::string host = path.empty() ? folder_ : folder_ + "/" + path;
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
    std::mutex lock_;
    std::map<int, DIR*> dirs_;
    int nextDir_ = 1;
};

}  // namespace

std::shared_ptr<Driver> makeHostFolderDriver(const std::string& folder, bool keepAttributes) {
    return std::make_shared<HostFolderDriver>(folder, keepAttributes);
}

int iosMountStateDir(const std::string& stateDir) {
    int rc = 0;
    for (const char* name : {"startup", "system", "usb0"}) {
        const std::string device = std::string("/") + name;
        if (iosDevExists(device)) iosDevDelete(device);
        if (iosDevAdd(device, makeHostFolderDriver(stateDir + "/" + name)) != 0) rc = -1;
    }
    return rc;
}

int iosMountHistoryFolder(const std::string& stateDir) {
    if (iosDevExists("/history")) return 0;
    const std::string folder = stateDir + "/history";
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return iosDevAdd("/history", makeHostFolderDriver(folder, true));
}

}  // namespace ios
