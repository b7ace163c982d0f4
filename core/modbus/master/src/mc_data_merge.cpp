// The merged read: one request for neighbouring reads, its reply shared out to its members. The
// member chain belongs to the list's lock; the device task walks it only under that lock, so an
// owner that removes a member under it may delete the member at once.
#include <cstring>

#include "master/mc_data.h"
#include "master/mc_data_list.h"

namespace {

class ChainLock {
public:
    explicit ChainLock(const mc_data& item) : list_(item.list) {
        if (list_ != nullptr) list_->lock();
    }
    ~ChainLock() {
        if (list_ != nullptr) list_->unlock();
    }
    ChainLock(const ChainLock&) = delete;
    ChainLock& operator=(const ChainLock&) = delete;

private:
    mc_dataList* list_;
};

}  // namespace

mc_dataReadMerge::mc_dataReadMerge(mc_dataRead* first, mc_dataRead* last, u16 end)
    : mc_dataRead(first->function_, first->base(), static_cast<u16>(end - first->base())), members_(first) {
    next = last->next;
    last->next = nullptr;
    list = first->list.load();
}

mc_dataReadMerge::~mc_dataReadMerge() { list = nullptr; }

void mc_dataReadMerge::setStatus(ENUM_MCStatus status) {
    storeStatus(status);
    ChainLock chain(*this);
    // Members are plain reads: their registers and status are published in one hold of their lock,
    // so a reader never finds the new registers under the old status.
    for (mc_dataRead* m = members_; m != nullptr; m = static_cast<mc_dataRead*>(m->next)) {
        m->lock();
        if (status == MC_SUCCESS) {
            const std::size_t offset = static_cast<std::size_t>(m->base() - base()) * 2;
            // The reply's header, the member's own byte count, then its registers.
            std::memcpy(m->rx_.data(), rx_.data(), 8);
            m->rx_[8] = static_cast<u8>(m->count() * 2);
            std::memcpy(m->rx_.data() + 9, replyData() + offset, static_cast<std::size_t>(m->count()) * 2);
        }
        m->storeStatusHeld(status);
        m->unlock();
    }
}

bool mc_dataReadMerge::removeFromList(mc_data* item) {
    mc_data* previous = nullptr;
    for (mc_data* m = members_; m != nullptr; previous = m, m = m->next) {
        if (m != item) continue;
        if (previous == nullptr) {
            members_ = static_cast<mc_dataRead*>(m->next);
        } else {
            previous->next = m->next;
        }
        m->next = nullptr;
        return true;
    }
    return false;
}

mc_data* mc_dataReadMerge::demerge() {
    mc_data* first = members_;
    if (first == nullptr) {
        first = next;
    } else {
        mc_data* last = first;
        while (last->next != nullptr) last = last->next;
        last->next = next;
    }
    members_ = nullptr;
    delete this;
    return first;
}

bool mc_dataReadMerge::getEnable() const {
    ChainLock chain(*this);
    for (mc_data* m = members_; m != nullptr; m = m->next) {
        if (m->getEnable()) return true;
    }
    return false;
}

void mc_dataReadMerge::printTo(FILE* stream) {
    if (workStatus_.load() != MC_SUCCESS) return;
    ChainLock chain(*this);
    for (mc_dataRead* m = members_; m != nullptr; m = static_cast<mc_dataRead*>(m->next)) {
        m->printRegisters(stream, replyData() + static_cast<std::size_t>(m->base() - base()) * 2);
    }
}
