#include "master/mc_data_list.h"

#include "shell/console_out.h"

namespace {

class ListLock {
public:
    explicit ListLock(const mc_dataList& list) : list_(list) { list_.lock(); }
    ~ListLock() { list_.unlock(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    const mc_dataList& list_;
};

// Unlinks item from the chain at head; true when it was there. cursor (may be null) moves to the
// predecessor when it stood on the item.
bool unlink(mc_data*& head, mc_data* item, mc_data** cursor) {
    mc_data* previous = nullptr;
    for (mc_data* i = head; i != nullptr; previous = i, i = i->next) {
        if (i != item) continue;
        (previous == nullptr ? head : previous->next) = item->next;
        if (cursor != nullptr && *cursor == item) *cursor = previous;
        item->next = nullptr;
        return true;
    }
    return false;
}

}  // namespace

mc_dataList::mc_dataList() : lock_(semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE)) {}

mc_dataList::~mc_dataList() {
    // Merged reads belong to the list; the owners delete the transactions, which only lose their list.
    demergeWorking();
    for (mc_data* head : {working_, pending_}) {
        for (mc_data* i = head; i != nullptr;) {
            mc_data* n = i->next;
            i->list = nullptr;
            i->next = nullptr;
            i = n;
        }
    }
    if (lock_ != nullptr) semDelete(lock_);
}

void mc_dataList::addToList(mc_data* item) {
    if (item == nullptr) return;
    ListLock hold(*this);
    item->list = this;
    item->next = pending_;
    pending_ = item;
    changed_ = true;
}

bool mc_dataList::empty() const {
    ListLock hold(*this);
    return working_ == nullptr && pending_ == nullptr;
}

void mc_dataList::removeFromList(mc_data* item) {
    if (item == nullptr) {
        shell::consolePrintf("mc_data::removeFromList(NULL)\r\n");
        return;
    }
    ListLock hold(*this);
    changed_ = true;
    if (unlink(working_, item, &cursor_)) {
        // A merged read (the one-shot list removes what it sent) leaves with its members.
        mc_data* first = item->demerge();
        if (first == item) {
            item->list = nullptr;
            return;
        }
        for (mc_data* m = first; m != nullptr;) {
            mc_data* n = m->next;
            m->next = nullptr;
            m->list = nullptr;
            m = n;
        }
        return;
    }
    bool found = unlink(pending_, item, nullptr);
    for (mc_data* i = working_; !found && i != nullptr; i = i->next) found = i->removeFromList(item);
    item->list = nullptr;
}

void mc_dataList::insertSorted(mc_data* item) {
    if (working_ == nullptr || item->schedulesBefore(working_)) {
        item->next = working_;
        working_ = item;
        return;
    }
    mc_data* after = working_;
    while (after->next != nullptr && after->next->schedulesBefore(item)) after = after->next;
    item->next = after->next;
    after->next = item;
}

void mc_dataList::mergeWorking() {
    mc_data** link = &working_;
    while (*link != nullptr) {
        mc_data* replacement = (*link)->merge(maxBlock_, boundaryCount_, boundaries_);
        merged_ = merged_ || replacement != *link;
        replacement->list = this;
        *link = replacement;
        link = &replacement->next;
    }
}

void mc_dataList::demergeWorking() {
    // Without a merged read there is nothing to undo: a one-shot list rebuilt after every removal
    // is not walked for it.
    if (!merged_) return;
    merged_ = false;
    // A merged read gives way to its members (or, emptied, to what followed it), which are looked
    // at again.
    mc_data** link = &working_;
    while (*link != nullptr) {
        mc_data* item = *link;
        mc_data* replacement = item->demerge();
        if (replacement == item) {
            link = &item->next;
        } else {
            *link = replacement;
        }
    }
}

void mc_dataList::rebuild() {
    demergeWorking();
    while (pending_ != nullptr) {
        mc_data* item = pending_;
        pending_ = item->next;
        insertSorted(item);
    }
    idle_ = false;
    for (mc_data* i = working_; i != nullptr; i = i->next) idle_ = idle_ || i->getStatus() == MC_IDLE;
    if (mergeEnable_) mergeWorking();
    cursor_ = nullptr;
    changed_ = false;
}

mc_data* mc_dataList::getNextInList() {
    ListLock hold(*this);
    if (changed_ || (cursor_ == nullptr && idle_)) rebuild();
    cursor_ = cursor_ == nullptr ? working_ : cursor_->next;
    if (cursor_ != nullptr) cursor_->setDeleteSafe(true);
    return cursor_;
}

void mc_dataList::doneWith(mc_data* item) {
    ListLock hold(*this);
    item->setDeleteSafe(false);
}

void mc_dataList::setStatus(ENUM_MCStatus status) {
    ListLock hold(*this);
    for (mc_data* i = working_; i != nullptr; i = i->next) i->setStatus(status);
}

ENUM_MCStatus mc_dataList::getDataStatus() {
    ListLock hold(*this);
    for (mc_data* i = working_; i != nullptr; i = i->next) {
        if (i->getStatus() != MC_SUCCESS) return i->getStatus();
    }
    return MC_SUCCESS;
}

void mc_dataList::setMaxBlockSize(u16 maxBlock) {
    ListLock hold(*this);
    maxBlock_ = maxBlock;
}

void mc_dataList::setMergeEnable(bool enable) {
    ListLock hold(*this);
    mergeEnable_ = enable;
    changed_ = true;
}

void mc_dataList::setBoundaries(u16 count, const u16* boundaries) {
    ListLock hold(*this);
    boundaryCount_ = boundaries != nullptr ? count : 0;
    boundaries_ = boundaries;
}
