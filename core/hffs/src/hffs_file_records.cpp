// File-start, file-end and file-attributes records: their bodies and what reading them back does.
#include <cstring>

#include "hffs/hffs_block.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_file.h"
#include "hffs/hffs_records.h"

namespace {

// Applies to directory, root and extension taken together.
constexpr u32 kMaxNamesSize = 256;  // the three names with their NULs

// Names are copied into the record unescaped, unlike the numbers, so keeping bytes from 0x80 up
// out of them also keeps out the FE FB marker pair. The cast matters where char is signed.
bool nameIsStorable(const char* text) {
    for (; *text != '\0'; ++text) {
        if (static_cast<u8>(*text) >= 0x80) return false;
    }
    return true;
}

// Takes one NUL-ended name out of the body; none when it does not end before `end`.
const char* takeName(const u8* body, u32* at, u32 end) {
    const char* start = reinterpret_cast<const char*>(body + *at);
    // *at must not exceed `end`, or the length would wrap. When it equals `end` nothing is
    // searched and the name counts as absent. The returned pointer refers into the body and lives
    // only as long as it does.
    const void* nul = std::memchr(start, '\0', end - *at);
    if (nul == nullptr) return nullptr;
    *at += static_cast<u32>(static_cast<const char*>(nul) - start) + 1;
    return start;
}

HffsStatus recordsPrinted(int n) { return n < 0 ? hffsDiagsFailed : hffsOk; }

// The head of a start or end record's diagnostics: the file it names by id, with its name where
// `withName`; none is found for a truncated record.
HffsStatus printFileIdRecord(std::FILE* out, const char* kind, HffsStatus recordStatus, HffsGroupServices* group,
                             u32 fileId, bool withName) {
    if (out == nullptr) return hffsFileNotFound;
    if (recordStatus == hffsTruncatedRecord) {
        return recordsPrinted(std::fprintf(out, "\nFile %s Record - TRUNCATED!", kind));
    }
    const auto id = static_cast<unsigned long>(fileId);
    // The file is looked up when the dump is made, so a record whose file has been deleted since
    // is reported as having none.
    HffsFile* f = group == nullptr ? nullptr : group->locateFileId(fileId);
    if (f == nullptr) {
        return recordsPrinted(std::fprintf(out, "\nFile %s Record:-\n  No File Found! File ID: %lu", kind, id));
    }
    if (withName) {
        return recordsPrinted(
            std::fprintf(out, "\nFile %s Record:-\n  Name: %s\n  File ID: %lu", kind, f->fileName(), id));
    }
    return recordsPrinted(std::fprintf(out, "\nFile %s Record:-\n  File ID: %lu", kind, id));
}

}  // namespace

// ---- File start ----

HffsFileStartRecordV1p0::HffsFileStartRecordV1p0(HffsFile* file, const char* directory)
    : HffsRecordCoreV1p0(HffsLogicalRawAddr{}, hffsRecordFileStart), file_(file), directory_(directory) {}

// Lays out the body as file id, creation time, directory, root and extension, each name with its
// NUL, and writes it behind room left for the core. The file object takes its locations and
// creation time only after the write succeeded.
HffsStatus HffsFileStartRecordV1p0::writeRecord(HffsGroupServices* group) {
    char root[kMaxNamesSize];
    char ext[kMaxNamesSize];
    const u32 rootSize = file_->rootNameToBuff(root);
    const u32 extSize = file_->extNameToBuff(ext);
    const u32 dirSize = static_cast<u32>(std::strlen(directory_)) + 1;
    // For "LOGS", "DATA" and "LOG" the sizes with their NULs are 5 + 5 + 4 = 14. This test also
    // bounds the copies into the fixed buffer below, so it has to come before them.
    if (dirSize + rootSize + extSize > kMaxNamesSize || !nameIsStorable(directory_) || !nameIsStorable(root) ||
        !nameIsStorable(ext)) {
        return setStatus(hffsBadPath);
    }
    u8 buffer[kHffsMaxFileStartRecord];
    u8* body = buffer + kHffsCoreSize;
    const u32 created = hffs::timeNow();
    u32 n = hffsInstallUint32UhhEsc(body, file_->fileId());
    n += hffsInstallUint32UhhEsc(body + n, created);
    std::memcpy(body + n, directory_, dirSize);
    n += dirSize;
    std::memcpy(body + n, root, rootSize);
    n += rootSize;
    std::memcpy(body + n, ext, extSize);
    n += extSize;
    fileId_ = file_->fileId();
    HffsLogicalUserAddr where;
    const HffsStatus status = writeThrough(group, buffer, n, kHffsMaxFileStartRecord, &where);
    if (status == hffsOk) {
        file_->setStartLoc(where);
        // The delete mark goes directly behind the core, onto the start of the body, where the
        // file id lies.
        file_->setRawDeleteLoc(HffsLogicalRawAddr{where_.block, where_.offset + static_cast<i32>(kHffsCoreSize)});
        file_->setCreateTime(created);
    }
    return status;
}

// Rebuilds the file object from a stored start record. buildFile() makes it the group's newest
// file, which the parse of a following end record relies on, so records have to be parsed in the
// order in which they were written.
HffsStatus HffsFileStartRecordV1p0::parse(HffsGroupServices* group) {
    std::unique_ptr<u8[]> body;
    u32 bodyLength = 0;
    u32 userOffset = 0;
    HffsStatus status = readBody(&body, &bodyLength, &userOffset);
    if (status != hffsOk) return setStatus(status);
    // The body ends with its CRC, which must not be searched for names.
    const u32 end = bodyLength - kHffsBodyCrcSize;
    u32 at = 0;
    // Escaped fields take at most 8 bytes each.
    if (end < 16 + 3) {
        if (end < 2) return setStatus(hffsBadPath);
    }
    fileId_ = hffsExtractUint32UhhEsc(body.get(), &at);
    const u32 created = at < end ? hffsExtractUint32UhhEsc(body.get() + at, &at) : 0;
    if (at >= end) return setStatus(hffsBadPath);
    const char* directory = takeName(body.get(), &at, end);
    // Each name is taken only if the one before it was found, so a null `ext` stands for a failure
    // at any of the three. Only the extension may be empty.
    const char* root = directory != nullptr ? takeName(body.get(), &at, end) : nullptr;
    const char* ext = root != nullptr ? takeName(body.get(), &at, end) : nullptr;
    if (ext == nullptr || directory[0] == '\0' || root[0] == '\0') return setStatus(hffsBadPath);
    char name[kMaxNamesSize];
    const std::size_t rootLength = std::strlen(root);
    if (ext[0] != '\0') {
        // Root, dot, extension and NUL take as many bytes as the two stored names with their NULs
        // ("DATA" and "LOG": 5 + 4 = 9), so names that passed the check in writeRecord() fit.
        std::snprintf(name, sizeof name, "%s.%s", root, ext);
    } else {
        std::snprintf(name, sizeof name, "%s", root);
    }
    HffsFile* file = nullptr;
    status = group->buildFile(directory, name, static_cast<u8>(std::min<std::size_t>(rootLength, 255)), &file);
    if (status != hffsOk) return setStatus(status);
    file->setStartLoc(HffsLogicalUserAddr{where_.block, userOffset});
    file->setRawDeleteLoc(HffsLogicalRawAddr{where_.block, where_.offset + static_cast<i32>(kHffsCoreSize)});
    file->setFileId(fileId_);
    file->setCreateTime(created);
    // Stays 0 until an end record supplies the time.
    file->setWriteTime(0);
    // Keeps ids issued later from repeating one that is already in flash.
    group->noteFileId(fileId_);
    return setStatus(hffsOk);
}

HffsStatus HffsFileStartRecordV1p0::dumpRecordDiags(std::FILE* file, HffsGroupServices* group) {
    const HffsStatus status = printFileIdRecord(file, "Start", status_, group, fileId_, true);
    return status == hffsOk ? dumpCoreDiags(file) : status;
}

// ---- File end ----

HffsFileEndRecordV1p0::HffsFileEndRecordV1p0(HffsFile* file)
    : HffsRecordCoreV1p0(HffsLogicalRawAddr{}, hffsRecordFileEnd), file_(file) {}

// Stores only the file id and the last write time. The size is left out, since parse() works it
// out from where the file's data starts and where this record lies.
HffsStatus HffsFileEndRecordV1p0::writeRecord(HffsGroupServices* group) {
    u8 buffer[kHffsMaxFileEndRecord];
    u8* body = buffer + kHffsCoreSize;
    fileId_ = file_->fileId();
    u32 n = hffsInstallUint32UhhEsc(body, fileId_);
    n += hffsInstallUint32UhhEsc(body + n, file_->writeTime());
    HffsLogicalUserAddr where;
    return writeThrough(group, buffer, n, kHffsMaxFileEndRecord, &where);
}

// Closes the file whose start record was parsed last: sets its write time, completed state and
// size.
HffsStatus HffsFileEndRecordV1p0::parse(HffsGroupServices* group) {
    std::unique_ptr<u8[]> body;
    u32 bodyLength = 0;
    u32 userOffset = 0;
    u32 at = 0;
    HffsStatus status = readIdBody(&body, &bodyLength, &userOffset, &at);
    if (status != hffsOk) return setStatus(status);
    const u32 written = hffsExtractUint32UhhEsc(body.get() + at, &at);
    // Tested after the extraction, because an escaped number varies in length. Ending exactly at
    // the CRC is correct here, since nothing follows the write time.
    if (at > bodyLength - kHffsBodyCrcSize) return setStatus(hffsBadCore);
    HffsFile* newest = group->newestFile();
    // With no newest file there is nothing to close, and the record is accepted as it is. If there
    // is one, it must carry this record's id.
    if (newest == nullptr) return setStatus(hffsOk);
    if (newest->fileId() != fileId_) return setStatus(hffsWrongFileEnd);
    file_ = newest;
    newest->setWriteTime(written);
    newest->setCompleted();
    u32 size = 0;
    status = group->computeUserSize(newest->fileStartLoc(), HffsLogicalUserAddr{where_.block, userOffset}, &size);
    newest->setFileSize(size);
    return setStatus(status);
}

HffsStatus HffsFileEndRecordV1p0::dumpRecordDiags(std::FILE* file, HffsGroupServices* group) {
    const HffsStatus status = printFileIdRecord(file, "End", status_, group, fileId_, false);
    return status == hffsOk ? dumpCoreDiags(file) : status;
}

// ---- File attributes ----

HffsFileAttribRecordV1p0::HffsFileAttribRecordV1p0(HffsFile* file)
    : HffsRecordCoreV1p0(HffsLogicalRawAddr{}, hffsRecordFileAttrib), file_(file) {}

// A delete record carries the deleted attribute alone, in place of the file's other attributes,
// and the file object is not changed by it.
HffsStatus HffsFileAttribRecordV1p0::writeRecord(HffsGroupServices* group, bool deleted) {
    u8 buffer[kHffsMaxFileAttribRecord];
    u8* body = buffer + kHffsCoreSize;
    fileId_ = file_->fileId();
    attribs_ = deleted ? kHffsAttribDeleted : file_->fileAttribs();
    u32 n = hffsInstallUint32UhhEsc(body, fileId_);
    n += hffsInstallUint16UhhEsc(body + n, attribs_);
    HffsLogicalUserAddr where;
    return writeThrough(group, buffer, n, kHffsMaxFileAttribRecord, &where);
}

// Does one of two things: applies stored attributes to a file that is still listed, or carries out
// a deletion again. The latter finishes a delete that was cut short after its record had reached
// flash.
HffsStatus HffsFileAttribRecordV1p0::parse(HffsGroupServices* group) {
    std::unique_ptr<u8[]> body;
    u32 bodyLength = 0;
    u32 userOffset = 0;
    u32 at = 0;
    HffsStatus status = readIdBody(&body, &bodyLength, &userOffset, &at);
    if (status != hffsOk) return setStatus(status);
    attribs_ = hffsExtractUint16UhhEsc(body.get() + at, &at);
    if (at > bodyLength - kHffsBodyCrcSize) return setStatus(hffsBadCore);
    HffsFile* file = group->locateFileId(fileId_);
    file_ = file;
    if ((attribs_ & kHffsAttribDeleted) == 0) {
        // No file: it was deleted since by the mark on its start record, which leaves this record
        // behind. Nothing to apply, and no reason to give up the group.
        if (file != nullptr) file->setAttribs(attribs_);
        return setStatus(hffsOk);
    }
    // The deletion had already run to its end.
    if (file == nullptr) return setStatus(hffsOk);
    // The file object is about to be destroyed, so the record must not keep a pointer to it.
    file_ = nullptr;
    status = group->recycleBlocksUpToNextFile(file);
    if (status == hffsGroupEmpty) return setStatus(hffsOk);  // it was the newest: the group was emptied
    // Reached only while the file object still exists: after hffsGroupEmpty it is gone already.
    // The call takes the older files of the group with it.
    if (status == hffsOk) status = group->removeFileRuntime(file);
    return setStatus(status);
}

HffsStatus HffsFileAttribRecordV1p0::dumpRecordDiags(std::FILE* file, HffsGroupServices*) {
    if (file == nullptr) return hffsDiagsFailed;
    HffsStatus status;
    const auto id = static_cast<unsigned long>(fileId_);
    if (status_ == hffsTruncatedRecord) {
        status = recordsPrinted(std::fprintf(file, "\nFile Attributes Record - TRUNCATED!"));
    } else if (attribs_ > 0x7FFF) {
        // Above 0x7FFF the top bit is set, as in 0x8000. This comes before the test of file_,
        // because parse() clears that pointer for a deleted file and the record would otherwise be
        // printed as one without a file.
        status = recordsPrinted(std::fprintf(
            file, "\nFile Attribs Record:-\n  Delete Attibute Set!\n  File ID: %lu\n  Attribs: %04Xh", id, attribs_));
    } else if (file_ == nullptr) {
        status = recordsPrinted(std::fprintf(
            file, "\nFile Attribs Record:-\n  No File Found!\n  File ID: %lu\n  Attribs: %04Xh", id, attribs_));
    } else {
        status = recordsPrinted(
            std::fprintf(file, "\nFile Attribs Record:-\n  File ID: %lu\n  Attribs: %04Xh", id, attribs_));
    }
    return status == hffsOk ? dumpCoreDiags(file) : status;
}
