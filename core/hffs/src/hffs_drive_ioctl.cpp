// The drive's ioctl set, directory reading and the diagnostics dump.
#include <cstring>
#include <ctime>

#include "hffs/hffs_drive.h"
#include "hffs/hffs_pathname.h"

namespace {

// fprintf returns a negative number on failure; any character count, even 0, is success.
HffsStatus ioctlPrinted(int n) { return n < 0 ? hffsDiagsFailed : hffsOk; }

// Codes that only make sense on an open file are refused on directory and drive descriptors.
template <class Action>
HffsStatus onFile(HffsFileDesc* file, Action action) {
    return file == nullptr ? hffsOpenFlags : action(*file);
}

// One titled part of the diagnostics dump: the title with today's date, the part, a flush. Nothing
// runs once an earlier part failed.
template <class Part>
HffsStatus titledPart(std::FILE* file, HffsStatus status, const char* title, const char* today, Part part) {
    if (status != hffsOk) return status;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    status = ioctlPrinted(std::fprintf(file, title, today));
#pragma GCC diagnostic pop
    if (status == hffsOk) status = part();
    // Flushed even if the part failed, so that whatever was written before the failure is handed
    // on from the stdio buffer.
    std::fflush(file);
    return status;
}

// Bounded copy of a name into a caller's buffer of kHffsMaxNameBuffer bytes.
void copyName(char* out, const char* first, const char* second) {
    std::size_t n = 0;
    for (const char* part : {first, second}) {
        // The test n + 1 < kHffsMaxNameBuffer keeps one byte for the terminator. A longer pair of
        // names is cut short without an error, and both parts share the one limit.
        for (; *part != '\0' && n + 1 < kHffsMaxNameBuffer; ++part) out[n++] = *part;
    }
    out[n] = '\0';
}

}  // namespace

HffsStatus HffsDrive::readDriveEntry(HffsDriveDesc* desc, const char** name) {
    *name = desc->nextEntry();
    // A null entry and an empty string both mark the end of the listing.
    return *name == nullptr || (*name)[0] == '\0' ? hffsEndOfDir : hffsOk;
}

HffsStatus HffsDrive::readDirEntry(HffsDirDesc* desc, const char** name) {
    *name = nullptr;
    // The directory is checked before each entry is taken, and *name stays null if the check
    // fails.
    const HffsStatus status = desc->validateDir();
    if (status != hffsOk) return status;
    *name = desc->nextEntry();
    return *name == nullptr || (*name)[0] == '\0' ? hffsEndOfDir : hffsOk;
}

// Single entry point for control codes, run entirely under lock_. Depending on the code, arg is a
// plain number, a pointer to read from or a pointer to fill; it is cast without a check, so the
// caller must match it to the code.
HffsStatus HffsDrive::ioctl(HffsDescriptor* desc, i32 code, std::intptr_t arg, int* result) {
    if (result != nullptr) *result = 0;
    HffsSema4Guard guard(lock_);
    if (!descs_.locate(desc)) return hffsNotOpen;
    // Null for directory and drive descriptors, which onFile() turns into hffsOpenFlags. The
    // lookup above has to come first, since the cast needs a live object.
    auto* file = dynamic_cast<HffsFileDesc*>(desc);
    switch (code) {
        case hffsIoDiags: return dumpDriveDiagsToFile(reinterpret_cast<std::FILE*>(arg));
        case hffsIoNRead:
            return onFile(file, [&](HffsFileDesc& f) {
                *reinterpret_cast<u32*>(arg) = f.remainingSize();
                return hffsOk;
            });
        // Accepted without doing anything, so that callers issuing these routine codes do not get
        // an error.
        case hffsIoFlush:
        case hffsIoSync:
        case hffsIoContig:
        case hffsIoTimeSet: return hffsOk;
        case hffsIoDiskInit:
            // Only through the drive itself opened for writing, and never under an open file.
            if (dynamic_cast<HffsDriveDesc*>(desc) == nullptr || !desc->writeAccess()) return hffsOpenFlags;
            if (descs_.anyFileOpen()) return hffsFileBusy;
            return formatDrive();
        case hffsIoSeek: return onFile(file, [&](HffsFileDesc& f) { return f.seekFile(static_cast<u32>(arg)); });
        case hffsIoWhere:
            return onFile(file, [&](HffsFileDesc& f) {
                // The position travels through result and not through arg. With a null result it
                // is dropped and the call still succeeds.
                if (result != nullptr) *result = static_cast<int>(f.whereFile());
                return hffsOk;
            });
        case hffsIoGetName: {
            char path[HffsPathname::kNameSize + 2];
            const HffsStatus status = desc->fullPathname(path);
            // The volume is put back in front of the descriptor's path, the reverse of the
            // stripping in preparePathname(). On failure the caller's buffer is left untouched.
            if (status == hffsOk) copyName(reinterpret_cast<char*>(arg), volume_, path);
            return status;
        }
        case hffsIoNFree: *reinterpret_cast<u32*>(arg) = numBytesInFreeBlocks(); return hffsOk;
        case hffsIoMkDir: return makeDir(reinterpret_cast<const char*>(arg));
        case hffsIoRmDir: return removeDir(reinterpret_cast<const char*>(arg));
        case hffsIoLabelGet: copyName(reinterpret_cast<char*>(arg), rootAlias_, ""); return hffsOk;
        case hffsIoAttribSet:
            return onFile(file, [&](HffsFileDesc& f) {
                const HffsStatus status = f.writeAttribs(static_cast<u8>(arg));
                if (status == hffsOk) writeTime_ = hffs::timeNow();
                return status;
            });
        case hffsIoReadDir: {
            auto** name = reinterpret_cast<const char**>(arg);
            *name = nullptr;
            // The descriptor's type picks the source: the drive lists its directories, while a
            // directory is validated first and then lists its own entries.
            if (auto* drive = dynamic_cast<HffsDriveDesc*>(desc)) return readDriveEntry(drive, name);
            if (auto* dir = dynamic_cast<HffsDirDesc*>(desc)) return readDirEntry(dir, name);
            return hffsDirNotFound;  // a file is not read as a directory
        }
        case hffsIoFstatGetOld:
        case hffsIoFstatGet: return desc->fileStatus(reinterpret_cast<HffsStat*>(arg));
        case hffsIoFstatFsGet: return fileSystemStatus(reinterpret_cast<HffsStatfs*>(arg));
        case hffsIoDriveInfo: return driveInfo(reinterpret_cast<HffsDriveInfoT*>(arg));
        default: {
            // A named copy is needed because the log call takes the address of its argument.
            const auto unsupported = static_cast<u32>(code);
            hffs_LogErrorMsg(hffsLogUnsupportedIoctl, &unsupported, nullptr);
            return hffsBadIoctl;
        }
    }
}

// Writes the parts in a fixed order, passing status from one to the next, so the first failure
// stops the later parts and is what the caller gets. The recycler part comes first and has no
// title from here.
HffsStatus HffsDrive::dumpDriveDiagsToFile(std::FILE* file) {
    if (file == nullptr) return hffsDiagsFailed;
    char today[16];
    const std::time_t now = hffs::timeNow();
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%d/%m/%Y", &local);
    HffsStatus status = recycler_.dumpRecyclerDiags(file);
    std::fflush(file);
    status = titledPart(file, status, "\n\n******* %s  -  BLOCK DIAGS FOR ALL GROUPS *******", today,
                        [&] { return groups_.dumpBlockDiagsAllGroups(file); });
    status = titledPart(file, status, "\n\n******* %s  -  WEAR LEVELLING STATS *******", today, [&] {
        const u32 high = highest_.load();
        const u32 low = lowest_.load();
        // The span is forced to 0 when low is above high, where the unsigned subtraction would
        // wrap to a huge number.
        return ioctlPrinted(std::fprintf(file, "\nMax: %lu,  Span: %lu,  Mean: %lu", static_cast<unsigned long>(high),
                                         static_cast<unsigned long>(high >= low ? high - low : 0),
                                         static_cast<unsigned long>(recycler_.meanEraseCount())));
    });
    status = titledPart(file, status, "\n\n******* %s  -  RECORD DIAGS FOR GROUPS *******", today,
                        [&] { return groups_.dumpRecordDiagsAllGroups(file); });
    status = titledPart(file, status, "\n\n\n          ******* %s  -  FILE DIAGS *******", today, [&] {
        u32 count = 0;
        return groups_.dumpFileDiags(file, &count);
    });
    return titledPart(file, status, "\n\n******* %s  -  NV-RAM DIAGS FOR GROUPS *******", today,
                      [&] { return nvRam_ != nullptr ? nvRam_->dumpNvRamDiags(file) : hffsOk; });
}
