// The drive's ioctl set, directory reading and the diagnostics dump.
#include <cstring>
#include <ctime>

#include "hffs/hffs_drive.h"
#include "hffs/hffs_pathname.h"

namespace {

// fprintf answers a negative number on an output error and otherwise the count of characters
// written, so a count of 0 still passes as hffsOk.
i32 printed(int n) { return n < 0 ? hffsDiagsFailed : hffsOk; }

// Bounded copy of a name into a caller's buffer of kHffsMaxNameBuffer bytes.
void copyName(char* out, const char* first, const char* second) {
    // n stops at kHffsMaxNameBuffer - 1, which keeps the last byte for the terminator. Both parts
    // share that one limit, so a long first part leaves less room for the second, and an overlong
    // result is cut without an error.
    std::size_t n = 0;
    for (const char* part : {first, second}) {
        for (; *part != '\0' && n + 1 < kHffsMaxNameBuffer; ++part) out[n++] = *part;
    }
    out[n] = '\0';
}

}  // namespace

// Tells the two kinds of readable descriptor apart by their dynamic type. The name is cleared
// first, so an early return leaves the caller a null pointer; a null and an empty name both count
// as the end of the listing.
i32 HffsDrive::readEntry(HffsDescriptor* desc, const char** name) {
    *name = nullptr;
    if (auto* drive = dynamic_cast<HffsDriveDesc*>(desc)) {
        *name = drive->nextEntry();
    } else if (auto* dir = dynamic_cast<HffsDirDesc*>(desc)) {
        const i32 status = dir->validateDir();
        if (status != hffsOk) return status;
        *name = dir->nextEntry();
    } else {
        return hffsDirNotFound;  // a file is not read as a directory
    }
    return *name == nullptr || (*name)[0] == '\0' ? hffsEndOfDir : hffsOk;
}

// Runs one control code with lock_ held until it returns. What arg means depends on the code: a
// plain number for hffsIoSeek and hffsIoAttribSet, otherwise mostly a pointer cast to the type
// that code expects, which the caller must match.
i32 HffsDrive::ioctl(HffsDescriptor* desc, i32 code, std::intptr_t arg, int* result) {
    if (result != nullptr) *result = 0;
    HffsSema4Guard guard(lock_);
    // Must come before the dynamic_cast, which reads the object behind desc: a pointer that is not
    // in the table is refused first.
    if (!descs_.locate(desc)) return hffsNotOpen;
    auto* file = dynamic_cast<HffsFileDesc*>(desc);
    switch (code) {
        case hffsIoDiags: return dumpDriveDiagsToFile(reinterpret_cast<std::FILE*>(arg));
        case hffsIoNRead:
            if (file == nullptr) return hffsOpenFlags;
            *reinterpret_cast<u32*>(arg) = file->remainingSize();
            return hffsOk;
        case hffsIoFlush:
        case hffsIoSync:
        case hffsIoContig:
        case hffsIoTimeSet: return hffsOk;
        case hffsIoDiskInit:
            // Only through the drive itself opened for writing, and never under an open file.
            if (dynamic_cast<HffsDriveDesc*>(desc) == nullptr || !desc->writeAccess()) return hffsOpenFlags;
            if (descs_.anyFileOpen()) return hffsFileBusy;
            return formatDrive();
        case hffsIoSeek:
            if (file == nullptr) return hffsOpenFlags;
            return file->seekFile(static_cast<u32>(arg));
        case hffsIoWhere:
            if (file == nullptr) return hffsOpenFlags;
            // The position goes back through result, not arg; a caller that passes no result still
            // gets hffsOk.
            if (result != nullptr) *result = static_cast<int>(file->whereFile());
            return hffsOk;
        case hffsIoGetName: {
            char path[HffsPathname::kNameSize + 2];
            // The path is built locally and joined to volume_ only on success, so a failure leaves
            // the caller's buffer as it was.
            const i32 status = desc->fullPathname(path);
            if (status == hffsOk) copyName(reinterpret_cast<char*>(arg), volume_, path);
            return status;
        }
        case hffsIoNFree: *reinterpret_cast<u32*>(arg) = numBytesInFreeBlocks(); return hffsOk;
        case hffsIoMkDir: return makeDir(reinterpret_cast<const char*>(arg));
        case hffsIoRmDir: return removeDir(reinterpret_cast<const char*>(arg));
        case hffsIoLabelGet: copyName(reinterpret_cast<char*>(arg), rootAlias_, ""); return hffsOk;
        case hffsIoAttribSet: {
            if (file == nullptr) return hffsOpenFlags;
            const i32 status = file->writeAttribs(static_cast<u8>(arg));
            if (status == hffsOk) writeTime_ = hffs_time();
            return status;
        }
        case hffsIoReadDir: return readEntry(desc, reinterpret_cast<const char**>(arg));
        case hffsIoFstatGetOld:
        case hffsIoFstatGet: return desc->fileStatus(reinterpret_cast<HffsStat*>(arg));
        case hffsIoFstatFsGet: return fileSystemStatus(reinterpret_cast<HffsStatfs*>(arg));
        case hffsIoDriveInfo: return driveInfo(reinterpret_cast<HffsDriveInfoT*>(arg));
        default: {
            const auto unsupported = static_cast<u32>(code);
            hffs_LogErrorMsg(hffsLogUnsupportedIoctl, &unsupported, nullptr);
            return hffsBadIoctl;
        }
    }
}

// Writes four sections in turn, with status as the chain: the first failure skips the later
// sections and is what the caller gets. Each section is flushed as it ends, even a failed one, so
// the text written so far reaches the file. The file is left open for the caller.
i32 HffsDrive::dumpDriveDiagsToFile(std::FILE* file) {
    if (file == nullptr) return hffsDiagsFailed;
    char today[16];
    const std::time_t now = hffs_time();
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%d/%m/%Y", &local);
    i32 status = recycler_.dumpRecyclerDiags(file);
    std::fflush(file);
    if (status == hffsOk) {
        status = printed(std::fprintf(file, "\n\n******* %s  -  BLOCK DIAGS FOR ALL GROUPS *******", today));
        if (status == hffsOk) status = groups_.dumpBlockDiagsAllGroups(file);
        std::fflush(file);
    }
    if (status == hffsOk) {
        // The two marks are loaded one after the other, so the span is computed only when high is
        // not below low. Otherwise the unsigned subtraction would wrap: 3 - 5 would print
        // 4294967294 instead of 0.
        const u32 high = highest_.load();
        const u32 low = lowest_.load();
        status = printed(std::fprintf(
            file, "\n\n******* %s  -  WEAR LEVELLING STATS *******\nMax: %lu,  Span: %lu,  Mean: %lu", today,
            static_cast<unsigned long>(high), static_cast<unsigned long>(high >= low ? high - low : 0),
            static_cast<unsigned long>(recycler_.meanEraseCount())));
        std::fflush(file);
    }
    if (status == hffsOk) {
        status = printed(std::fprintf(file, "\n\n******* %s  -  RECORD DIAGS FOR GROUPS *******", today));
        if (status == hffsOk) status = groups_.dumpRecordDiagsAllGroups(file);
        std::fflush(file);
    }
    if (status == hffsOk) {
        status = printed(std::fprintf(file, "\n\n\n          ******* %s  -  FILE DIAGS *******", today));
        u32 count = 0;
        if (status == hffsOk) status = groups_.dumpFileDiags(file, &count);
        std::fflush(file);
    }
    return status;
}
