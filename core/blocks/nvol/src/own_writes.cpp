#include "nvol/own_writes.h"

#include "board/memory_map.h"
#include "kernel/kernel.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"

nvol::OwnWrites::OwnWrites() : before_(changes_by_this_task()) {}

bool nvol::OwnWrites::committed() const {
    if (changes_by_this_task() == before_) return true;
    // The ticket after the writes: a cycle begun after it sees them.
    return committed_or_undone(commit_ticket(), kCommitWaitSeconds * sysClkRateGet(), changes_);
}

bool nvol::OwnWrites::committedBeforeTheEngine() const {
    if (changes_by_this_task() == before_ || sysMemoriesSync()) return true;
    changes_.undo();
    return false;
}
