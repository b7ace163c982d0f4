#pragma once
// The I/O system: a table of devices named by path prefix ("/startup", "/system", "/usb0",
// "/history"...), each served by a driver, and a small descriptor-based API over them. A path that
// would leave its device (through "..") is refused.
//
// /startup, /system and /usb0 are folders of the state directory (iosMountStateDir); a file system
// of our own (the history flash file system) installs itself with iosDevAdd.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace ios {

struct FileStat {
    bool isDirectory = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;    // seconds since 1970
    std::uint8_t attributes = 0;  // FAT-style: 0x01 read-only, 0x04 system, 0x20 archive
};

// Sizes of a volume: volume size = blockSize x totalBlocks, free space = blockSize x freeBlocks.
struct FsStat {
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    std::uint32_t freeBlocks = 0;
};

// I/O control functions understood by the host-folder driver.
constexpr int kFioNRead = 1;       // arg: int* bytes left to read
constexpr int kFioSync = 21;       // flush the file to its medium
constexpr int kFioAttribSet = 35;  // arg: the file's new attribute byte
constexpr int kFioFstatGet = 38;   // arg: FileStat* of the open file
constexpr int kFioStatfsGet = 39;  // arg: FsStat* of the volume the handle lies on

// One device. Paths handed to a driver are relative to the device ("" is its root, parts joined by
// '/', never "." or ".."). Failures return -1 and set errno.
class Driver {
public:
    virtual ~Driver() = default;
    virtual int open(const std::string& path, int flags, int mode) = 0;  // a handle of the driver
    virtual long read(int handle, char* buffer, std::size_t length) = 0;
    virtual long write(int handle, const char* buffer, std::size_t length) = 0;
    virtual int close(int handle) = 0;
    virtual long lseek(int handle, long offset, int whence) = 0;
    virtual int ioctl(int handle, int function, std::intptr_t arg) = 0;
    virtual int openDir(const std::string& path) = 0;
    // 1 with the next entry's name, 0 at the end, -1 on error.
    virtual int readDir(int handle, std::string* name) = 0;
    virtual int closeDir(int handle) = 0;
    virtual int unlink(const std::string& path) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    virtual int mkdir(const std::string& path) = 0;
    virtual int rmdir(const std::string& path) = 0;
    virtual int stat(const std::string& path, FileStat* out) = 0;
    // Sets the file's access and modification times (seconds since 1970). A device that keeps no
    // such times takes the call and does nothing.
    virtual int utime(const std::string& path, std::int64_t seconds) {
        (void)path;
        (void)seconds;
        return 0;
    }
    // The host file behind a path, for devices that are host folders; nullopt otherwise.
    virtual std::optional<std::string> hostPath(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
};

// A driver serving a host folder. With keepAttributes the attribute byte of each file is kept in
// the group and other permission bits of the host file (attribute bit i = mode bit i, for the six
// low bits; the owner always has read and write), so it survives restarts without side files.
// With a capacity (bytes) the folder is a volume of that size in 512-byte blocks: its statfs gives
// the volume's own figures, and a write or mkdir that would not fit fails whole with ENOSPC. With
// none (0) statfs gives the host disk's figures.
std::shared_ptr<Driver> makeHostFolderDriver(const std::string& folder, bool keepAttributes = false,
                                             std::uint64_t capacity = 0);

// Installs a device under a name such as "/history". -1 when the name is taken or malformed.
int iosDevAdd(const std::string& name, std::shared_ptr<Driver> driver);
int iosDevDelete(const std::string& name);
bool iosDevExists(const std::string& name);
// Removes every device and closes every descriptor (board teardown).
void iosReset();
// Installs (or replaces) the device name on a host folder, with a capacity as above.
int iosMountFolder(const std::string& name, const std::string& folder, std::uint64_t capacity);
// Installs /startup, /system and /usb0 on the folders startup/, system/, usb0/ of the state directory,
// without capacities (the flash drives get theirs when the board mounts them).
int iosMountStateDir(const std::string& stateDir);
// Installs /history on the folder history/ of the state directory (created when missing), with
// attributes kept, unless a /history device exists already (the history flash file system).
int iosMountHistoryFolder(const std::string& stateDir);

// Descriptor API. flags are the host's O_* values. -1 with errno on failure (ENODEV for a path
// on no device, EACCES for a path that leaves its device).
int iosOpen(const char* path, int flags, int mode = 0644);
long iosRead(int fd, char* buffer, std::size_t length);
long iosWrite(int fd, const char* buffer, std::size_t length);
int iosClose(int fd);
long iosLseek(int fd, long offset, int whence);
int iosIoctl(int fd, int function, std::intptr_t arg);
int iosUnlink(const char* path);
int iosRename(const char* from, const char* to);  // within one device only
int iosMkdir(const char* path);
int iosRmdir(const char* path);
int iosStat(const char* path, FileStat* out);
int iosUtime(const char* path, std::int64_t seconds);
int iosFstat(int fd, FileStat* out);           // kFioFstatGet
int iosStatfs(const char* path, FsStat* out);  // kFioStatfsGet on the path opened read-only

struct Dir;
int iosCloseDir(Dir* dir);
// An open directory, closed when it goes out of scope: also when the stack of a task deleted while
// it reads the directory unwinds, which would otherwise lose it.
struct DirCloser {
    void operator()(Dir* dir) const { iosCloseDir(dir); }
};
using OpenDir = std::unique_ptr<Dir, DirCloser>;
OpenDir iosOpenDir(const char* path);
// 1 with a name, 0 at the end, -1 on error.
int iosReadDir(Dir* dir, std::string* name);

// The host file of a path on a host-folder device (through the device table and its checks).
std::optional<std::string> iosHostPath(const char* path);
// fopen on such a path; nullptr (errno set) for a path on no host-folder device.
std::FILE* iosFopen(const char* path, const char* mode);

}  // namespace ios
