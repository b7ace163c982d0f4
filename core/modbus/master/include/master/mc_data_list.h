#pragma once
// One of a device's four transaction lists. Newly added transactions wait on a pending list; at
// the start of a sweep (or after any change) they are sorted into the working list, neighbouring
// reads merged when merging is on, and the device task takes the working items one by one.
#include "kernel/kernel.h"
#include "master/mc_data.h"

class mc_dataList {
public:
    static constexpr u16 kDefaultMaxBlock = 125;

    mc_dataList();
    ~mc_dataList();
    mc_dataList(const mc_dataList&) = delete;
    mc_dataList& operator=(const mc_dataList&) = delete;

    void addToList(mc_data* item);
    // Unlinks the item wherever it is (working list, inside a merged read, pending list). A merged
    // read taken from the working list leaves with its members and is deleted.
    void removeFromList(mc_data* item);
    // The next working item of the sweep, marked in use; nullptr at the end of the sweep.
    mc_data* getNextInList();
    // The device task is done with an item getNextInList gave it.
    void doneWith(mc_data* item);
    // Passes the status to every working item.
    void setStatus(ENUM_MCStatus status);
    // The status of the first working item whose status is not 0, else 0.
    ENUM_MCStatus getDataStatus();
    void setMaxBlockSize(u16 maxBlock);
    void setMergeEnable(bool enable);
    void setBoundaries(u16 count, const u16* boundaries);
    // No item, working or pending.
    bool empty() const;

    // The working list's items in order (tests, list reports): calls visit for each under the lock.
    template <typename Visit>
    void forEachWorking(Visit visit) {
        semTake(lock_, WAIT_FOREVER);
        for (mc_data* i = working_; i != nullptr; i = i->next) visit(i);
        semGive(lock_);
    }
    // The list lock, which also guards the member chains of merged reads.
    void lock() const { semTake(lock_, WAIT_FOREVER); }
    void unlock() const { semGive(lock_); }

private:
    void rebuild();
    void demergeWorking();
    void insertSorted(mc_data* item);
    void mergeWorking();

    mc_data* working_ = nullptr;
    mc_data* pending_ = nullptr;
    mc_data* cursor_ = nullptr;
    SEM_ID lock_;
    u16 maxBlock_ = kDefaultMaxBlock;
    u16 boundaryCount_ = 0;
    const u16* boundaries_ = nullptr;
    bool changed_ = false;
    bool merged_ = false;  // the working list may hold a merged read
    bool idle_ = false;
    bool mergeEnable_ = true;
};
