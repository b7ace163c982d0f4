#pragma once
// The records of a group's chain: the 14-byte core every record starts with, the file-start,
// file-end and file-attributes records, and two records that exist only in memory (a dead tail's
// mapping, the unused-flash test). Reading a record back applies it to its group.
#include <cstdio>
#include <memory>

#include "base/types.h"
#include "hffs/hffs_format.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"

class HffsFile;
class HffsRecordCoreV1p0;

enum HffsRecordType : i32 {
    hffsRecordNone = -2,
    hffsRecordFileStart = 1,
    hffsRecordFileEnd = 2,
    hffsRecordFileAttrib = 3,
};

// Greatest record lengths. The attributes record's two escaped fields take up to 12 bytes.
inline constexpr u32 kHffsMaxFileStartRecord = 290;
inline constexpr u32 kHffsMaxFileEndRecord = 34;
inline constexpr u32 kHffsMaxFileAttribRecord = 30;
inline constexpr u16 kHffsAttribDeleted = 0x8000;

// What writing and reading records needs of a group and its chain of blocks.
class HffsGroupServices {
public:
    virtual ~HffsGroupServices() = default;

    // Appends a whole record (buffer holds it, with room for the core at its front): computes the
    // pad, fills the core (HffsRecordCoreV1p0::writeCoreToBuffer), moves to a fresh block when it
    // does not fit, and makes it the newest record. *where = the user address at which it lies.
    virtual HffsStatus nonUserWrite(u8* buffer, u32 length, HffsRecordCoreV1p0* record, HffsLogicalUserAddr* where) = 0;
    // The group's reverse raw offset of its newest record, 0 when it has none.
    virtual u32 whatPrevRecOffset() const = 0;
    virtual HffsLogicalRawAddr pNewestRecAddr() const = 0;
    // User data of the group's files.
    virtual HffsStatus userDataWrite(const u8* buffer, u32 length, u32* written) = 0;
    virtual HffsStatus userDataRead(u8* buffer, HffsLogicalUserAddr from, u32 length) = 0;
    virtual HffsStatus computeUserSize(HffsLogicalUserAddr from, HffsLogicalUserAddr to, u32* size) = 0;
    // Keeps the group's modify time (the non-volatile store), written before every file write.
    virtual void setModifyTime(u32 time) = 0;

    // Start-up: a file-start record makes a file (and its directory) the group's newest file.
    virtual HffsStatus buildFile(const char* directory, const char* fileName, u8 rootLength, HffsFile** file) = 0;
    virtual HffsFile* newestFile() const = 0;
    virtual HffsFile* locateFileId(u32 id) = 0;
    // Keeps the group's next file id above id.
    virtual void noteFileId(u32 id) = 0;
    // A deleted file: its blocks up to the next file's start go back to the recycler, then the
    // file leaves memory. For the newest file the group is emptied instead (hffsGroupEmpty).
    virtual HffsStatus recycleBlocksUpToNextFile(HffsFile* file) = 0;
    virtual HffsStatus removeFileRuntime(HffsFile* file) = 0;
    virtual HffsStatus empty() = 0;
};

class HffsRecordCoreV1p0 : public HffsListNode {
public:
    HffsRecordCoreV1p0(HffsLogicalRawAddr where, HffsRecordType type) : where_(where), type_(type) {}
    virtual ~HffsRecordCoreV1p0() = default;
    HffsRecordCoreV1p0(const HffsRecordCoreV1p0&) = delete;
    HffsRecordCoreV1p0& operator=(const HffsRecordCoreV1p0&) = delete;

    // The record type at an address: hffsBadCore (type hffsRecordNone) without the FE FB marker.
    static HffsStatus getRecordType(HffsLogicalRawAddr where, i32* type);
    // The 14 bytes pass the core's checks: CRC14, marker, type and reserved byte.
    static bool coreIntact(const u8* core);

    virtual HffsLogicalRawAddr logicalRawAddr() const { return where_; }
    // Checks CRC14, marker, type and reserved byte, in that order; completes a pad whose zero fill
    // was cut short. *prevRecord = the record's link to the group's previous record.
    virtual HffsStatus parseCore(u32* prevRecord);
    // Reads the body, checks it and applies it to the group.
    virtual HffsStatus parse(HffsGroupServices* group) = 0;
    virtual HffsStatus dumpRecordDiags(std::FILE* file, HffsGroupServices* group) = 0;

    // The 14 core bytes at the front of buffer, linking to prevRecord.
    void writeCoreToBuffer(u8* buffer, u32 prevRecord);
    i32 whatType() const { return type_; }
    u32 coreRecordSize() const { return kHffsCoreSize; }
    void setWriteAlignPadCount(u16 pad) { padCount_ = pad; }
    u16 whatLength() const { return length_; }
    u16 whatPadCount() const { return padCount_; }
    u32 whatPrevRecord() const { return prevRecord_; }
    HffsStatus whatStatus() const { return status_; }
    u32 whatFileId() const { return fileId_; }
    HffsStatus dumpCoreDiags(std::FILE* file) const;

protected:
    // Reads the body after the core; a body failing its CRC28 is zeroed (hffsTruncatedRecord). Either
    // way the pad and record are mapped as skipped, *userOffset telling where they lie.
    HffsStatus readBody(std::unique_ptr<u8[]>* body, u32* bodyLength, u32* userOffset);
    // readBody of a core whose length runs past the end of its block: hffsTruncatedRecord.
    HffsStatus readPastBlockEnd(u32* userOffset);
    // readBody, then the file id that leads the body; *at is left after it.
    HffsStatus readIdBody(std::unique_ptr<u8[]>* body, u32* bodyLength, u32* userOffset, u32* at);
    // Completes the record around body[kHffsCoreSize..) and appends it through the group; on
    // success the record's address is where the group put it.
    HffsStatus writeThrough(HffsGroupServices* group, u8* buffer, u32 bodyLength, u32 maxLength,
                            HffsLogicalUserAddr* where);
    HffsStatus setStatus(HffsStatus status) { return status_ = status; }

    HffsLogicalRawAddr where_;
    i32 type_;
    u16 length_ = 0;
    u16 padCount_ = 0;
    u32 prevRecord_ = 0;
    HffsStatus status_ = hffsFailed;
    u32 fileId_ = 0;
};

class HffsFileStartRecordV1p0 : public HffsRecordCoreV1p0 {
public:
    // Writing: the file and the name of its directory.
    HffsFileStartRecordV1p0(HffsFile* file, const char* directory);
    explicit HffsFileStartRecordV1p0(HffsLogicalRawAddr where) : HffsRecordCoreV1p0(where, hffsRecordFileStart) {}

    // Refuses names with bytes of 0x80 and above (hffsBadPath): the record marker pair must never
    // appear in data that follows a group's newest record.
    HffsStatus writeRecord(HffsGroupServices* group);
    HffsStatus parse(HffsGroupServices* group) override;
    HffsStatus dumpRecordDiags(std::FILE* file, HffsGroupServices* group) override;

private:
    HffsFile* file_ = nullptr;
    const char* directory_ = nullptr;
};

class HffsFileEndRecordV1p0 : public HffsRecordCoreV1p0 {
public:
    explicit HffsFileEndRecordV1p0(HffsFile* file);
    explicit HffsFileEndRecordV1p0(HffsLogicalRawAddr where) : HffsRecordCoreV1p0(where, hffsRecordFileEnd) {}

    HffsStatus writeRecord(HffsGroupServices* group);
    HffsStatus parse(HffsGroupServices* group) override;
    HffsStatus dumpRecordDiags(std::FILE* file, HffsGroupServices* group) override;

private:
    HffsFile* file_ = nullptr;
};

class HffsFileAttribRecordV1p0 : public HffsRecordCoreV1p0 {
public:
    explicit HffsFileAttribRecordV1p0(HffsFile* file);
    explicit HffsFileAttribRecordV1p0(HffsLogicalRawAddr where) : HffsRecordCoreV1p0(where, hffsRecordFileAttrib) {}

    // deleted: the attributes 0x8000 (the deletion mark where bytes cannot be zeroed again).
    HffsStatus writeRecord(HffsGroupServices* group, bool deleted);
    HffsStatus parse(HffsGroupServices* group) override;
    HffsStatus dumpRecordDiags(std::FILE* file, HffsGroupServices* group) override;
    u16 whatAttribs() const { return attribs_; }

private:
    HffsFile* file_ = nullptr;
    u16 attribs_ = 0;
};

// A dead tail at the end of a block, known only from the next block's pad count.
class HffsMappingRecordV1p0 : public HffsRecordCoreV1p0 {
public:
    HffsMappingRecordV1p0(HffsLogicalRawAddr where, u32 size)
        : HffsRecordCoreV1p0(where, hffsRecordNone), size_(size) {}
    HffsStatus parse(HffsGroupServices* group) override;
    HffsStatus dumpRecordDiags(std::FILE* file, HffsGroupServices* group) override;
    u32 whatSize() const { return size_; }

private:
    u32 size_;
};

// The test for unused flash right after a block header.
class HffsUnusedFlashRecordV1p0 {
public:
    explicit HffsUnusedFlashRecordV1p0(HffsLogicalRawAddr where) : where_(where) {}
    // 0 when both bytes are 0xFF, hffsNotUnused otherwise.
    HffsStatus parse();

private:
    HffsLogicalRawAddr where_;
};

class HffsRecordFactoryV1p0 {
public:
    virtual ~HffsRecordFactoryV1p0() = default;

    static HffsVersion currentVersion() { return HffsVersion{1, 0}; }

    // A record of the type for reading at the address: hffsUnknownRecord for another type; out of
    // memory gives none with 0.
    virtual HffsStatus makeRecordOfType(HffsRecordCoreV1p0** record, HffsLogicalRawAddr where, i32 type);
    virtual HffsMappingRecordV1p0* makeMappingRecord(HffsLogicalRawAddr where, u32 size);
    virtual HffsFileStartRecordV1p0* makeFileStartRecord(HffsFile* file, const char* directory);
    virtual HffsFileEndRecordV1p0* makeFileEndRecord(HffsFile* file);
    virtual HffsFileAttribRecordV1p0* makeFileAttribRecord(HffsFile* file);
};

// Serves every write.
HffsRecordFactoryV1p0& currentRecordFactory();
