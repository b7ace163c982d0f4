#pragma once
// One history file in memory: its name, id, times, size, state and where its data and its
// file-start record lie in the group's chain. There is one per file on the drive: the name is kept
// in the same allocation, and the start of the data and the deletion mark share the block of the
// file-start record (a record never spans blocks).
#include <cstdio>

#include "base/types.h"
#include "hffs/hffs_format.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"

class HffsFileDesc;
class HffsGroupServices;

class HffsFile : public HffsListNode {
public:
    static constexpr u8 kCompleted = 0x01;
    static constexpr u8 kWriteMode = 0x02;
    static constexpr u16 kReadOnly = 0x0001;

    // name: the root name, then '.' and the extension when there is one; rootLength: characters
    // before the extension separator. None when memory runs out; deleted with delete.
    static HffsFile* make(const char* name, u8 rootLength, u32 fileId);
    ~HffsFile();
    HffsFile(const HffsFile&) = delete;
    HffsFile& operator=(const HffsFile&) = delete;

    const char* fileName() const { return reinterpret_cast<const char*>(this + 1); }
    u8 rootLength() const { return rootLength_; }
    u32 fileId() const { return fileId_; }
    void setFileId(u32 id) { fileId_ = id; }
    u32 createTime() const { return createTime_; }
    void setCreateTime(u32 t) { createTime_ = t; }
    u32 writeTime() const { return writeTime_; }
    void setWriteTime(u32 t) { writeTime_ = t; }
    u32 fileSize() const { return size_; }
    void setFileSize(u32 size) { size_ = size; }
    u16 fileAttribs() const { return attribs_; }
    // Bit 15 (deleted) is never kept in memory.
    void setAttribs(u16 attribs) { attribs_ = attribs & 0x7FFF; }
    bool readOnly() const { return (attribs_ & kReadOnly) != 0; }
    bool completed() const { return (state_ & kCompleted) != 0; }
    void setCompleted() { state_ |= kCompleted; }
    bool inWriteMode() const { return (state_ & kWriteMode) != 0; }
    HffsLogicalUserAddr fileStartLoc() const { return {block_, startOffset_}; }
    HffsLogicalRawAddr rawDeleteLoc() const { return {block_, deleteOffset_}; }
    // Both lie in the block of the file-start record.
    void setStartLoc(HffsLogicalUserAddr where) {
        block_ = where.block;
        startOffset_ = where.offset;
    }
    void setRawDeleteLoc(HffsLogicalRawAddr where) {
        block_ = where.block;
        deleteOffset_ = where.offset;
    }

    HffsStatus nameMatch(const char* name) const;
    HffsStatus idMatch(u32 id) const { return id == fileId_ ? hffsOk : hffsNoMatch; }
    HffsStatus requestWriteMode();
    void clearWriteMode() { state_ &= static_cast<u8>(~kWriteMode); }

    // Writes the file-end record once; refused while a writer holds the file.
    HffsStatus requestCompletion(HffsGroupServices* group);
    // Whether the data may be appended: hffsReadOnly for a read-only file, hffsWriteFailed for data
    // that would put the record marker FE FB into the file (also with the file's last byte).
    HffsStatus checkUserData(HffsGroupServices* group, const u8* buffer, u32 length);
    // Appends user data after checkUserData; the size grows by what was written.
    HffsStatus writeUserData(HffsGroupServices* group, const u8* buffer, u32 length);
    // Reads from `offset` on; hffsEndOfFile when fewer than length bytes remained.
    HffsStatus readUserData(HffsGroupServices* group, u8* buffer, u32 offset, u32 length, u32* read);
    // The deletion mark: 8 zero bytes over the start of the file-start record's body.
    HffsStatus deleteInFlash();

    // Descriptors opened on the file; the file detaches them when it goes.
    void attachDescriptor(HffsFileDesc* desc);
    void detachDescriptor(HffsFileDesc* desc);

    u32 rootNameToBuff(char* buffer) const;
    u32 extNameToBuff(char* buffer) const;
    HffsStatus dumpFileDiags(std::FILE* file) const;

private:
    HffsFile(u8 rootLength, u32 fileId) : fileId_(fileId), rootLength_(rootLength) {}

    HffsBlock* block_ = nullptr;
    HffsFileDesc* descriptors_ = nullptr;
    u32 startOffset_ = 0;
    i32 deleteOffset_ = -1;
    u32 fileId_;
    u32 createTime_ = 0;
    u32 writeTime_ = 0;
    u32 size_ = 0;
    u16 attribs_ = 0;
    u8 state_ = 0;
    u8 rootLength_;
    // The name follows the object.
};
static_assert(sizeof(void*) != 8 || sizeof(HffsFile) <= 56, "the drive holds one HffsFile per file");
