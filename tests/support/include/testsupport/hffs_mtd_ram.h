#pragma once
// A history flash held in memory, with the rules of NOR flash and fault injection, for the unit and
// model tests and the benchmarks: programming ANDs the new bytes into the old, an erase gives 0xFF,
// a write that would need a 0 bit to become 1 is counted and fails its read-back check.
//
// Faults: the n-th write or erase from now fails; the n-th verified write programs but fails its
// read-back; a bad block never erases. Power cuts and bad blocks of the power-cut runner come
// through the power gate (device "hffs_ram", the flash offset): a torn write keeps only its whole
// atomic units (segments between multiples of the write alignment; single bytes when there is
// none), a torn erase erases a prefix of its block, then the gate throws PowerCut. Thread-safe: the
// collector erases while other tasks read and write.
#include <vector>

#include "hffs/hffs_mtd.h"
#include "hffs/hffs_sema4.h"

struct HffsMtdRamConfig {
    u32 blockSize = 128 * 1024;
    u32 blockCount = 16;
    u16 atomicWriteAlignSize = 512;
    bool overwriteToZero = true;
    u32 blockEraseLife = 100000;
    bool reentrantReads = true;
};

class HffsMtdRam : public HffsMtdBase {
public:
    // A fresh medium, every byte 0xFF.
    HffsMtdRam(HffsDriveServices* drive, const HffsMtdRamConfig& config);
    // The same geometry on an existing image (a restart on what survived).
    HffsMtdRam(HffsDriveServices* drive, const HffsMtdRamConfig& config, std::vector<u8> image);

    HffsStatus readBytes(u32 address, u32 length, u8* buffer) override;
    HffsStatus blockErase(u32 address) override;
    void getErrorStrings(char* text1, char* text2) override;

    std::vector<u8> image() const;
    // Direct access for tests that lay out or inspect bytes (no fault rules apply).
    void poke(u32 address, const void* data, u32 length);
    u8 peek(u32 address) const;

    // Counts of writes and erases since construction (both count towards the faults below).
    u64 operations() const;
    // Reads since construction (each a read call of the flash device).
    u64 reads() const;
    u32 eraseCount(u32 blockIndex) const;
    // Writes that asked a 0 bit to become 1.
    u64 illegalPrograms() const;

    // n counts from now: 1 = the next operation of that kind; 0 clears.
    void failNthWrite(u64 n);
    void failNthErase(u64 n);
    void failNthVerify(u64 n);
    void setBadBlock(u32 blockIndex, bool bad);

private:
    HffsStatus write(const u8* buffer, u32 address, u32 length, bool verify) override;
    bool inRange(u32 address, u32 length) const;
    static bool countdown(u64& n);
    // The bytes of a write torn after `kept` bytes that reach the cells: its whole atomic units.
    u32 wholeUnits(u32 address, u32 length, u32 kept) const;
    void program(u32 address, const u8* data, u32 length, bool* illegal);  // lock held

    mutable HffsSema4 lock_;  // a kernel mutex, so a task waiting on it lets the manual clock settle
    std::vector<u8> cells_;
    std::vector<u32> erases_;
    std::vector<bool> bad_;
    u64 operations_ = 0;
    u64 reads_ = 0;
    u64 illegal_ = 0;
    u64 failWrite_ = 0, failErase_ = 0, failVerify_ = 0;
    char errorText_[kErrorTextSize] = {};
    bool reported_ = true;
};
