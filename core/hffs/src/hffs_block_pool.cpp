// The array of erase blocks and the index-linked lists over it.
#include "hffs/hffs_block_pool.h"

#include <new>

#include "hffs/hffs_block.h"
#include "hffs/hffs_services.h"

static_assert(sizeof(HffsBlockPool) % alignof(HffsBlock) == 0, "the blocks follow the pool aligned");

HffsBlockPool::Owner HffsBlockPool::make(HffsMtdBase* mtd, u32 count) {
    if (count > kMaxBlocks) return nullptr;
    void* storage = hffs_heap::hffs_malloc(sizeof(HffsBlockPool) + std::size_t{count} * sizeof(HffsBlock));
    if (storage == nullptr) return nullptr;
    Owner pool(new (storage) HffsBlockPool(mtd, 0));
    for (; pool->count_ < count; ++pool->count_)
        new (&pool->blocks()[pool->count_]) HffsBlock(static_cast<u16>(pool->count_));
    return pool;
}

HffsBlock& HffsBlockPool::block(u32 index) { return blocks()[index]; }

void HffsBlockPool::Release::operator()(HffsBlockPool* pool) const {
    for (u32 i = pool->count_; i-- > 0;) pool->blocks()[i].~HffsBlock();
    pool->~HffsBlockPool();
    hffs_heap::hffs_free(pool);
}

HffsBlockPool& HffsBlockPool::of(const HffsBlock& block) {
    const HffsBlock* first = &block - block.index_;
    return *(reinterpret_cast<HffsBlockPool*>(const_cast<HffsBlock*>(first)) - 1);
}

HffsBlock* HffsBlockList::after(const HffsBlock* block) {
    return block->next_ == HffsBlockPool::kNone ? nullptr : &HffsBlockPool::of(*block).block(block->next_);
}

void HffsBlockList::add(HffsBlock* block) {
    block->next_ = HffsBlockPool::kNone;
    if (last_ == nullptr) {
        first_ = block;
    } else {
        last_->next_ = block->index_;
    }
    last_ = block;
    ++count_;
}

void HffsBlockList::addFront(HffsBlock* block) {
    block->next_ = first_ != nullptr ? first_->index_ : HffsBlockPool::kNone;
    first_ = block;
    if (last_ == nullptr) last_ = block;
    ++count_;
}

void HffsBlockList::linkAfter(HffsBlock* at, HffsBlock* block) {
    if (at == last_) {
        add(block);
        return;
    }
    block->next_ = at->next_;
    at->next_ = block->index_;
    ++count_;
}

void HffsBlockList::unlink(HffsBlock* before, HffsBlock* block) {
    if (before == nullptr) {
        first_ = after(block);
    } else {
        before->next_ = block->next_;
    }
    if (last_ == block) last_ = before;
    block->next_ = HffsBlockPool::kNone;
    --count_;
}

HffsBlock* HffsBlockListWalker::nextItem() const {
    return current_ == nullptr ? list_.first_ : HffsBlockList::after(current_);
}

HffsBlock* HffsBlockListWalker::next() {
    HffsBlock* target = nextItem();
    if (target != nullptr) current_ = target;
    return target;
}

HffsBlock* HffsBlockListWalker::locate(HffsBlock* block) {
    for (HffsBlock* b = list_.first_; b != nullptr; b = HffsBlockList::after(b)) {
        if (b == block) return current_ = b;
    }
    return nullptr;
}

void HffsBlockListWalker::insertHere(HffsBlock* block) {
    if (current_ == nullptr) {
        list_.addFront(block);
    } else {
        list_.linkAfter(current_, block);
    }
}

HffsBlock* HffsBlockListWalker::extractCurrent() {
    HffsBlock* block = current_;
    if (block == nullptr) return nullptr;
    HffsBlock* before = nullptr;
    for (HffsBlock* b = list_.first_; b != block; b = HffsBlockList::after(b)) before = b;
    current_ = HffsBlockList::after(block);
    list_.unlink(before, block);
    return block;
}
