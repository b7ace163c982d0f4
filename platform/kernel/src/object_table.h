#pragma once
// Kernel objects found by direct index. An id carries the slot's index and the generation the slot
// had when the object was made; deleting the object moves the generation on, so an id that outlived
// its object (even once the slot holds a new one) is refused, never taken for the new object.
//
// Slots live in chunks that are never freed or moved, so finding an object needs no lock: the
// generation is read with acquire order. Creating and destroying happen under the kernel mutex.
#include "kernel_state.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kernel::detail {

template <typename T>
class ObjectTable {
public:
    static constexpr std::uint32_t kChunkSize = 256;
    static constexpr std::uint32_t kChunks = 1024;  // at most 262144 objects at a time
    static constexpr unsigned kIndexBits = 20;

    struct Slot {
        T object;
        std::atomic<std::uint32_t> generation{0};  // odd while the slot holds an object
    };

    // A free slot with its new (odd) generation and the id that names it; nullptr when full.
    Slot* create(std::uintptr_t* id) {
        std::uint32_t index = 0;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (used_ == kChunkSize * kChunks) return nullptr;
            index = used_++;
            if (index % kChunkSize == 0)
                chunks_[index / kChunkSize].store(new Slot[kChunkSize], std::memory_order_release);
        }
        Slot* slot = at(index);
        const std::uint32_t generation = slot->generation.load(std::memory_order_relaxed) + 1;
        slot->generation.store(generation, std::memory_order_release);
        *id = (static_cast<std::uintptr_t>(generation) << kIndexBits) | (index + 1);
        return slot;
    }

    // The live object an id names, with its generation; nullptr for any other id.
    T* find(std::uintptr_t id, std::uint32_t* generation) const {
        Slot* slot = findSlot(id);
        if (slot == nullptr) return nullptr;
        *generation = generationOf(id);
        return &slot->object;
    }

    // The slot of the live object an id names; nullptr for any other id.
    Slot* findSlot(std::uintptr_t id) const {
        const std::uintptr_t index1 = id & ((std::uintptr_t{1} << kIndexBits) - 1);
        if (index1 == 0 || index1 > kChunkSize * kChunks) return nullptr;
        const std::uint32_t index = static_cast<std::uint32_t>(index1 - 1);
        Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        Slot& slot = chunk[index % kChunkSize];
        if ((generationOf(id) & 1u) == 0 || !stillNames(slot, id)) return nullptr;
        return &slot;
    }

    // Whether the id still names the object in this slot (it was not destroyed since).
    static bool stillNames(const Slot& slot, std::uintptr_t id) {
        return slot.generation.load(std::memory_order_acquire) == generationOf(id);
    }

    // Ends the object a live id names; its ids are refused from now on.
    void destroy(std::uintptr_t id) {
        const auto index = static_cast<std::uint32_t>((id & ((std::uintptr_t{1} << kIndexBits) - 1)) - 1);
        at(index)->generation.fetch_add(1, std::memory_order_acq_rel);
        free_.push_back(index);
    }

    // Calls fn(object, id) for every live object.
    template <typename Fn>
    void forEachLive(Fn fn) {
        for (std::uint32_t index = 0; index < used_; ++index) {
            Slot* slot = at(index);
            const std::uint32_t generation = slot->generation.load(std::memory_order_relaxed);
            if ((generation & 1u) != 0)
                fn(slot->object, (static_cast<std::uintptr_t>(generation) << kIndexBits) | (index + 1));
        }
    }

private:
    static std::uint32_t generationOf(std::uintptr_t id) { return static_cast<std::uint32_t>(id >> kIndexBits); }
    Slot* at(std::uint32_t index) const {
        return chunks_[index / kChunkSize].load(std::memory_order_relaxed) + index % kChunkSize;
    }
    std::array<std::atomic<Slot*>, kChunks> chunks_{};
    std::uint32_t used_ = 0;
    std::vector<std::uint32_t> free_;
};

// The slot for a new object, taken while the caller holds the kernel mutex (lk); nullptr, with
// S_memLib_NOT_ENOUGH_MEMORY, when every slot is in use.
template <typename T>
typename ObjectTable<T>::Slot* newObjectSlot(ObjectTable<T>& table, const Lock& /*lk*/, std::uintptr_t* id) {
    auto* slot = table.create(id);
    if (slot == nullptr) setErrno(S_memLib_NOT_ENOUGH_MEMORY);
    return slot;
}

}  // namespace kernel::detail
