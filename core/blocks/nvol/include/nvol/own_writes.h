#pragma once
// What a path that tells its peer that a write is done waits for first (an EtherNet/IP Set, the
// console's settings): the stored data its writes changed, on the host's disk. The Modbus transport
// waits the same way, for the ticket its executor took after the request.
#include "base/types.h"
#include "nvol/change_log.h"

namespace nvol {

// A commit that has not come within this time will not come: the store is stuck, and the write is
// refused.
inline constexpr int kCommitWaitSeconds = 10;

// Taken on the task that makes the writes, before them; asked on it after them.
class OwnWrites {
public:
    OwnWrites();
    // True when the writes changed no stored data, or once a whole cycle of the storage task begun
    // after them has put them on the host's disk. False when that failed or did not come within
    // kCommitWaitSeconds: the values they changed are put back as they were, and the path refuses
    // the write.
    bool committed() const;
    // The same for the start-up's own writes (the console's menus), made before the engine starts
    // and with it the storage task's cycles: the writer puts them on the host's disk itself.
    bool committedBeforeTheEngine() const;
    // The path refuses the writes for a reason of its own (a write that failed): what they changed
    // is put back as it was.
    void undo() const { changes_.undo(); }

private:
    u32 before_;
    mutable ChangeLog changes_;
    ChangeLog::Recording recording_{&changes_};
};

}  // namespace nvol
