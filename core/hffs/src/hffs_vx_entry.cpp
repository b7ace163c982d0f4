// The I/O-system entry points of "/history": file numbers 3..52 from a table of 50 slots, each
// entry's error-log code and the statuses it does not log, and the conversions of the ioctl
// arguments between the platform's structures and the drive's records.
#include <cstring>
#include <initializer_list>

#include "hffs/hffs_vx_driver.h"
#include "hffs_vx_state.h"
#include "ios/ios.h"

using hffs_vx::state;

namespace {

constexpr int kRefusedIoctl = 75;

// Converts the status to the error number and logs it (with -status) unless it is one of the
// entry's quiet statuses; hffsUnusable is always quiet.
void finish(HffsStatus status, HffsLogCode code, std::initializer_list<HffsStatus> quiet, const i32* second = nullptr) {
    // Runs for quiet statuses too; the quiet list suppresses only the log entry.
    hffsStatusToStdError(status);
    if (status == hffsOk || status == hffsUnusable) return;
    for (HffsStatus q : quiet) {
        if (q == status) return;
    }
    const u32 arg = static_cast<u32>(-status);
    hffs_LogErrorMsg(code, &arg, second);
}

// The slot of a file number, taken under the table's lock; false for a number out of range or free.
bool lookup(int fd, hffs_vx::FdSlot* slot) {
    // With 50 slots from file number 3, number 3 is index 0 and 52 is index 49; 2 gives -1 and is
    // refused.
    const int index = fd - kHffsFirstFd;
    if (index < 0 || index >= kHffsMaxFiles) return false;
    hffs_vx::State& s = state();
    HffsSema4Guard guard(s.fdLock);
    *slot = s.fds[static_cast<std::size_t>(index)];
    // A slot that has a drive but no descriptor is still being opened and counts as free here. The
    // caller works on its copy after the lock is released.
    return slot->drive != nullptr && slot->desc != nullptr;
}

// Create and open: reserve a slot, let the drive open (without the table's lock), then keep the
// descriptor or free the slot again.
template <class Operation>
int openWithSlot(HffsDevice* dev, HffsStatus* status, Operation operation) {
    hffs_vx::State& s = state();
    // This return and the one for a full table leave status at the caller's hffsFailed, so both
    // are logged as failures.
    if (dev == nullptr || dev->drive == nullptr) return -1;
    int index = -1;
    {
        HffsSema4Guard guard(s.fdLock);
        for (int i = 0; i < kHffsMaxFiles; ++i) {
            if (s.fds[static_cast<std::size_t>(i)].drive == nullptr) {
                // Storing the drive reserves the slot: other searches pass over it, while lookup
                // refuses it until the descriptor is stored. This lets the drive open the file
                // without holding the table's lock.
                s.fds[static_cast<std::size_t>(i)].drive = dev->drive;
                index = i;
                break;
            }
        }
    }
    if (index < 0) return -1;
    HffsDescriptor* desc = nullptr;
    *status = operation(dev->drive, &desc);
    // The lock is taken again because the slot changes either way: it is freed after a failed open
    // or completed with its descriptor.
    HffsSema4Guard guard(s.fdLock);
    hffs_vx::FdSlot& slot = s.fds[static_cast<std::size_t>(index)];
    if (*status != hffsOk) {
        slot = hffs_vx::FdSlot{};
        return -1;
    }
    slot.desc = desc;
    return index + kHffsFirstFd;
}

// Create and open differ only in the drive call, the log code and the statuses not logged.
template <class Operation>
int openEntry(HffsDevice* dev, HffsLogCode code, std::initializer_list<HffsStatus> quiet, Operation operation) {
    // Stays in force when openWithSlot gives up before calling the drive.
    HffsStatus status = hffsFailed;
    int fd = -1;
    if (hffsCheckDriveUnusable() != 0) {
        status = hffsUnusable;
    } else {
        fd = openWithSlot(dev, &status, operation);
    }
    finish(status, code, quiet);
    return status == hffsOk ? fd : -1;
}

// The drive answers with a pointer to the entry's name, which is copied into the caller's stream.
// The stream's status is 0 only when there is a name; an error or an empty name leaves -1 and an
// empty string.
HffsStatus readDir(HffsDrive* drive, HffsDescriptor* desc, std::intptr_t arg, int* result) {
    auto* stream = reinterpret_cast<HffsDirStream*>(arg);
    const char* name = nullptr;
    const HffsStatus status = drive->ioctl(desc, hffsIoReadDir, reinterpret_cast<std::intptr_t>(&name), result);
    stream->status = -1;
    stream->name[0] = '\0';
    if (status == hffsOk && name != nullptr && name[0] != '\0') {
        std::size_t n = 0;
        // The bound keeps one byte for the terminator, so a longer name is cut: a 100-byte field
        // would take 99 characters.
        for (; name[n] != '\0' && n + 1 < sizeof stream->name; ++n) stream->name[n] = name[n];
        stream->name[n] = '\0';
        stream->status = 0;
    }
    return status;
}

// Serves both stat codes and passes the caller's own code on to the drive. The drive fills its own
// record, never the caller's structure, which is left zeroed when the call fails.
HffsStatus fileStatus(HffsDrive* drive, HffsDescriptor* desc, int code, std::intptr_t arg, int* result) {
    auto* out = reinterpret_cast<ios::FileStat*>(arg);
    HffsStat stat{};
    const HffsStatus status = drive->ioctl(desc, code, reinterpret_cast<std::intptr_t>(&stat), result);
    *out = ios::FileStat{};
    if (status == hffsOk) {
        // 0x4000 is the directory bit of the mode: 0x41FF is a directory, 0x81FF is not.
        out->isDirectory = (stat.mode & 0x4000) != 0;
        out->size = stat.size;
        out->modified = stat.writeTime;
        out->attributes = stat.attributes;
    }
    return status;
}

// Like fileStatus, it goes through a local record, so a failed call leaves the caller zeros
// instead of old figures.
HffsStatus volumeStatus(HffsDrive* drive, HffsDescriptor* desc, std::intptr_t arg, int* result) {
    auto* out = reinterpret_cast<ios::FsStat*>(arg);
    HffsStatfs statfs{};
    const HffsStatus status = drive->ioctl(desc, hffsIoFstatFsGet, reinterpret_cast<std::intptr_t>(&statfs), result);
    *out = ios::FsStat{};
    if (status == hffsOk) *out = ios::FsStat{statfs.blockSize, statfs.userBlocks, statfs.freeBlocks};
    return status;
}

}  // namespace

int hffsCreate(HffsDevice* dev, const char* path, int flags) {
    // The quiet list is empty, so a failed create is logged whatever its status, except on an
    // unusable drive.
    return openEntry(dev, hffsLogCreateError, {}, [&](HffsDrive* drive, HffsDescriptor** desc) {
        return drive->createFile(path, static_cast<u32>(flags), desc);
    });
}

int hffsOpen(HffsDevice* dev, const char* path, int flags) {
    return openEntry(
        dev, hffsLogOpenError, {hffsFileNotFound, hffsDirNotFound, hffsGroupNotFound},
        [&](HffsDrive* drive, HffsDescriptor** desc) { return drive->open(path, static_cast<u32>(flags), desc); });
}

int hffsRemove(HffsDevice* dev, const char* path) {
    // Remains the status when the device has no drive, so that case is logged and answers -1.
    HffsStatus status = hffsFailed;
    if (hffsCheckDriveUnusable() != 0) {
        status = hffsUnusable;
    } else if (dev != nullptr && dev->drive != nullptr) {
        status = dev->drive->remove(path);
    }
    finish(status, hffsLogRemoveError, {hffsDirNotFound});
    return status == hffsOk ? 0 : -1;
}

int hffsClose(int fd) {
    HffsStatus status = hffsFailed;
    hffs_vx::FdSlot slot;
    if (hffsCheckDriveUnusable() != 0) {
        status = hffsUnusable;
    } else if (lookup(fd, &slot)) {
        // The slot is freed only after the drive has closed the descriptor, so its number cannot
        // be given out again meanwhile. It is freed even if the close fails; a second close of the
        // number then finds no slot and fails.
        status = slot.drive->close(slot.desc);
        hffs_vx::State& s = state();
        HffsSema4Guard guard(s.fdLock);
        s.fds[static_cast<std::size_t>(fd - kHffsFirstFd)] = hffs_vx::FdSlot{};
    }
    finish(status, hffsLogCloseError, {hffsDirNotFound});
    return status == hffsOk ? 0 : -1;
}

int hffsRead(int fd, char* buffer, std::size_t count) {
    HffsStatus status = hffsFailed;
    u32 got = 0;
    hffs_vx::FdSlot slot;
    if (hffsCheckDriveUnusable() != 0) {
        status = hffsUnusable;
    } else if (lookup(fd, &slot)) {
        // The limit keeps the byte count within the int that is returned, where a larger one could
        // turn negative and look like an error.
        const auto length = static_cast<u32>(std::min<std::size_t>(count, 0x7FFFFFFF));
        status = slot.drive->read(slot.desc, reinterpret_cast<u8*>(buffer), length, &got);
    }
    finish(status, hffsLogReadError, {hffsEndOfFile});
    // End of file is a normal result: the bytes read before it are returned, and 0 when there were
    // none.
    return status == hffsOk || status == hffsEndOfFile ? static_cast<int>(got) : -1;
}

// Returns the full length on success. After a failure it compares the file's size before and
// after: growth from 1000 to 1300 bytes returns 300, though the error is still logged. Only growth
// counts, so a failed write that leaves the size unchanged returns -1.
int hffsWrite(int fd, const char* buffer, std::size_t count) {
    HffsStatus status = hffsFailed;
    hffs_vx::FdSlot slot;
    u32 before = 0;
    u32 after = 0;
    if (hffsCheckDriveUnusable() != 0) {
        status = hffsUnusable;
    } else if (lookup(fd, &slot)) {
        const auto length = static_cast<u32>(std::min<std::size_t>(count, 0x7FFFFFFF));
        HffsStat stat{};
        if (slot.drive->ioctl(slot.desc, hffsIoFstatGet, reinterpret_cast<std::intptr_t>(&stat), nullptr) == hffsOk) {
            before = stat.size;
        }
        status = slot.drive->write(slot.desc, reinterpret_cast<const u8*>(buffer), length);
        if (status == hffsOk) return static_cast<int>(length);
        // A write that failed part-way answers what really reached the file.
        if (slot.drive->ioctl(slot.desc, hffsIoFstatGet, reinterpret_cast<std::intptr_t>(&stat), nullptr) == hffsOk) {
            after = stat.size;
        }
    }
    finish(status, hffsLogWriteError, {});
    return after > before ? static_cast<int>(after - before) : -1;
}

int hffsIoctl(int fd, int code, std::intptr_t arg) {
    HffsStatus status = hffsFailed;
    int result = 0;
    hffs_vx::FdSlot slot;
    if (hffsCheckDriveUnusable() != 0) {
        // The refused code never reaches the drive: status stays hffsFailed, which is logged, and
        // the caller gets -1.
        status = hffsUnusable;
    } else if (code != kRefusedIoctl && lookup(fd, &slot)) {
        // The three kinds with a conversion take arg as a pointer to the platform's structure and
        // write to it without a null check, so the caller must supply one. Other codes pass arg to
        // the drive as it is.
        switch (code) {
            case hffsIoReadDir: status = readDir(slot.drive, slot.desc, arg, &result); break;
            case hffsIoFstatGet:
            case hffsIoFstatGetOld: status = fileStatus(slot.drive, slot.desc, code, arg, &result); break;
            case hffsIoFstatFsGet: status = volumeStatus(slot.drive, slot.desc, arg, &result); break;
            default: status = slot.drive->ioctl(slot.desc, code, arg, &result); break;
        }
    }
    // The log takes a pointer to its second argument, so the code is copied into an i32 to record
    // which function failed.
    const i32 function = code;
    // Reaching the end of a directory is how a listing finishes, so it returns -1 without a log
    // entry.
    finish(status, hffsLogIoctlError, {hffsEndOfDir, hffsDirNotFound}, &function);
    return status == hffsOk ? result : -1;
}
