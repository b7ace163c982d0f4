/*
 * Keeps the in-memory side of one stored file: its name, times, size, state bits and the
 * descriptors open on it, while the bytes themselves move through the group's services. A file
 * takes one writer at a time and is completed by writing an end record, which is refused while the
 * write mode is on. User data is checked before it reaches flash, so that it cannot imitate the
 * marker that opens a record. The name is held in one piece and split into root and extension only
 * when a start record is written.
 */
#include "hffs/hffs_file.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "hffs/hffs_block.h"
#include "hffs/hffs_descriptor.h"
#include "hffs/hffs_encoding.h"
#include "hffs/hffs_records.h"

// The name is stored in the same allocation, directly behind the object, so "DATA.LOG" needs
// sizeof(HffsFile) + 9 bytes. The root length is capped at the name's length so that later copies
// of the root stay inside it. Returns null when the heap is exhausted.
HffsFile* HffsFile::make(const char* name, u8 rootLength, u32 fileId) {
    const std::size_t length = std::strlen(name);
    void* memory = hffs_heap::hffs_malloc(sizeof(HffsFile) + length + 1);
    if (memory == nullptr) return nullptr;
    auto* file = ::new (memory) HffsFile(static_cast<u8>(std::min<std::size_t>(rootLength, length)), fileId);
    std::memcpy(static_cast<char*>(memory) + sizeof(HffsFile), name, length + 1);  // fileName()
    return file;
}

HffsFile::~HffsFile() {
    for (HffsFileDesc* d = descriptors_; d != nullptr;) {
        // The next link must be read before it is cleared two lines down. Descriptors are only
        // detached here, not freed, and can outlive the file.
        HffsFileDesc* next = d->nextOnFile();
        d->detach();
        d->setNextOnFile(nullptr);
        d = next;
    }
    fileId_ = 0;
    createTime_ = 0;
}

HffsStatus HffsFile::nameMatch(const char* name) const { return hffs_strncmpIgnoreCase(fileName(), name, 256); }

// Pushes onto the head of the list. A descriptor must not be attached twice: attaching the head
// again would link it to itself and the walks over the list would not end.
void HffsFile::attachDescriptor(HffsFileDesc* desc) {
    desc->setNextOnFile(descriptors_);
    descriptors_ = desc;
}

// Unlinks the descriptor without calling its detach(). One that is not on the list leaves
// everything unchanged.
void HffsFile::detachDescriptor(HffsFileDesc* desc) {
    HffsFileDesc* previous = nullptr;
    for (HffsFileDesc* d = descriptors_; d != nullptr; previous = d, d = d->nextOnFile()) {
        if (d != desc) continue;
        if (previous == nullptr) {
            descriptors_ = d->nextOnFile();
        } else {
            previous->setNextOnFile(d->nextOnFile());
        }
        d->setNextOnFile(nullptr);
        return;
    }
}

HffsStatus HffsFile::requestWriteMode() {
    if (inWriteMode()) return hffsFileBusy;
    state_ |= kWriteMode;
    return hffsOk;
}

// Calling this again on a completed file succeeds without writing a second end record. The
// completed state is set only once the record is in flash, so a failed write can be tried again.
HffsStatus HffsFile::requestCompletion(HffsGroupServices* group) {
    if (completed()) return hffsOk;
    if (inWriteMode()) return hffsFileBusy;
    std::unique_ptr<HffsFileEndRecordV1p0> record(currentRecordFactory().makeFileEndRecord(this));
    if (!record) return hffsNoMemory;
    const HffsStatus status = record->writeRecord(group);
    if (status == hffsOk) setCompleted();
    return status;
}

HffsStatus HffsFile::checkUserData(HffsGroupServices* group, const u8* buffer, u32 length) {
    if (readOnly()) return hffsReadOnly;
    if (length == 0) return hffsOk;
    // A start-up finds a group's newest record by the last FE FB in its newest block: user data
    // holding the pair would be taken for it and cost the group.
    for (u32 i = 1; i < length; ++i) {
        if (buffer[i - 1] == kHffsMagic0 && buffer[i] == kHffsMagic1) return hffsWriteFailed;
    }
    // The pair may also be split over two writes: if the stored data ends in FE, a buffer starting
    // with FB must be refused. Flash is read only when the first byte makes that possible, and the
    // size test keeps size_ - 1 from wrapping.
    if (buffer[0] != kHffsMagic1 || size_ == 0) return hffsOk;
    u8 last = 0;
    u32 read = 0;
    const HffsStatus status = readUserData(group, &last, size_ - 1, 1, &read);
    if (status != hffsOk) return status;
    return last == kHffsMagic0 ? hffsWriteFailed : hffsOk;
}

// A refused buffer changes nothing. Once the write is tried, the write time moves even if it
// fails, and the size grows by what the group reports as written, so a partial write still counts.
HffsStatus HffsFile::writeUserData(HffsGroupServices* group, const u8* buffer, u32 length) {
    const HffsStatus checked = checkUserData(group, buffer, length);
    if (checked != hffsOk) return checked;
    writeTime_ = hffs::timeNow();
    u32 written = 0;
    const HffsStatus status = group->userDataWrite(buffer, length, &written);
    size_ += written;
    return status;
}

// A read that reaches past the end delivers what there is and still returns hffsEndOfFile: with
// size 100, offset 90 and length 20, *read is 10. Callers must look at *read before dropping the
// data.
HffsStatus HffsFile::readUserData(HffsGroupServices* group, u8* buffer, u32 offset, u32 length, u32* read) {
    *read = 0;
    if (offset >= size_) return hffsEndOfFile;
    const u32 count = std::min(length, size_ - offset);
    const HffsStatus status = group->userDataRead(buffer, HffsLogicalUserAddr{block_, startOffset_ + offset}, count);
    if (status != hffsOk) return status;
    *read = count;
    return count < length ? hffsEndOfFile : hffsOk;
}

HffsStatus HffsFile::deleteInFlash() {
    // A negative offset means that no place for the delete mark is known.
    if (block_ == nullptr || deleteOffset_ < 0) return hffsNoBlock;
    return block_->nonUserWriteValue(static_cast<u32>(deleteOffset_), 0x00, 8);
}

// Returns the size with the NUL, so for "DATA.LOG" with a root length of 4 it copies "DATA" and
// returns 5. The buffer needs up to 256 bytes.
u32 HffsFile::rootNameToBuff(char* buffer) const {
    const char* name = fileName();
    const u32 length = rootLength_;
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return length + 1;
}

// For "DATA.LOG" the copy starts at index 5 and 4 is returned for "LOG" and its NUL. A name
// without extension gives an empty string and 1.
u32 HffsFile::extNameToBuff(char* buffer) const {
    const char* name = fileName();
    const std::size_t total = std::strlen(name);
    // The separator follows the root when there is an extension.
    const std::size_t from = rootLength_ < total ? rootLength_ + 1U : total;
    const auto length = static_cast<u32>(total - from);
    std::memcpy(buffer, name + from, length);
    buffer[length] = '\0';
    return length + 1;
}

HffsStatus HffsFile::dumpFileDiags(std::FILE* file) const {
    if (file == nullptr) return hffsDiagsFailed;
    char created[32];
    char written[32];
    const auto format = [](char* out, std::size_t size, u32 seconds) {
        const std::time_t t = seconds;
        std::tm local{};
        localtime_r(&t, &local);
        std::strftime(out, size, "%d/%m/%Y %H:%M:%S", &local);
    };
    format(created, sizeof created, createTime_);
    format(written, sizeof written, writeTime_);
    return std::fprintf(
               file,
               "\n      %s\n         Created: %s\n         Written: %s\n         File ID: %lu\n         Size: %lu",
               fileName(), created, written, static_cast<unsigned long>(fileId_), static_cast<unsigned long>(size_)) < 0
               ? hffsDiagsFailed
               : hffsOk;
}
