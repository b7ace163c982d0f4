#pragma once
// Every erase block of the region in one array, made by the flash access at start-up and kept as
// long as it. A block knows its index in the array, through which it finds the device and the next
// block of the list it lies in: the lists of the drive (group chains, the eraser queue, the free
// pool) link their blocks by 16-bit indexes and own none of them.
#include <memory>

#include "base/types.h"

class HffsBlock;
class HffsMtdBase;

class HffsBlockPool {
public:
    // Indexes are 16-bit; the last value marks the end of a list.
    static constexpr u32 kMaxBlocks = 0xFFFF;
    static constexpr u16 kNone = 0xFFFF;

    struct Release {
        void operator()(HffsBlockPool* pool) const;
    };
    using Owner = std::unique_ptr<HffsBlockPool, Release>;

    // count blocks of mtd, block i at i x the block size; none when memory runs out or count is
    // above kMaxBlocks.
    static Owner make(HffsMtdBase* mtd, u32 count);

    HffsBlock& block(u32 index);
    u32 count() const { return count_; }
    HffsMtdBase* mtd() const { return mtd_; }

    // The pool the block lies in.
    static HffsBlockPool& of(const HffsBlock& block);

private:
    HffsBlockPool(HffsMtdBase* mtd, u32 count) : mtd_(mtd), count_(count) {}
    // The blocks follow the pool in its allocation.
    HffsBlock* blocks() { return reinterpret_cast<HffsBlock*>(this + 1); }

    HffsMtdBase* mtd_;
    u32 count_;
};

// A list of blocks of one pool, linked through the blocks' indexes; it owns none of them, and a
// block lies in at most one list at a time.
class HffsBlockList {
public:
    HffsBlockList() = default;
    HffsBlockList(const HffsBlockList&) = delete;
    HffsBlockList& operator=(const HffsBlockList&) = delete;

    HffsBlock* firstItem() const { return first_; }
    HffsBlock* lastItem() const { return last_; }
    u32 itemCount() const { return count_; }
    void add(HffsBlock* block);
    void addFront(HffsBlock* block);
    // The block after `block` in its list, none after the last.
    static HffsBlock* after(const HffsBlock* block);

private:
    friend class HffsBlockListWalker;
    void linkAfter(HffsBlock* at, HffsBlock* block);
    // Unlinks block, whose predecessor is before (none for the first).
    void unlink(HffsBlock* before, HffsBlock* block);

    HffsBlock* first_ = nullptr;
    HffsBlock* last_ = nullptr;
    u32 count_ = 0;
};

// A cursor over one HffsBlockList, as LiteListWalker: none stands before the first block.
class HffsBlockListWalker {
public:
    explicit HffsBlockListWalker(HffsBlockList& list) : list_(list) {}

    HffsBlock* current() const { return current_; }
    // The block after the cursor (the first from before the first), without moving.
    HffsBlock* nextItem() const;
    // Moves to nextItem(); at the end the cursor stays and none is returned.
    HffsBlock* next();
    HffsBlock* first() { return current_ = list_.first_; }
    // Moves to block and returns it; none and no move when it is not in the list.
    HffsBlock* locate(HffsBlock* block);
    // Links block after the cursor (first from before the first); the cursor stays.
    void insertHere(HffsBlock* block);
    // Unlinks the current block and returns it; the cursor passes to the block that followed it.
    HffsBlock* extractCurrent();

private:
    HffsBlockList& list_;
    HffsBlock* current_ = nullptr;
};
