#pragma once
// Task "MBD": the executor of slave transactions. Takes one frame at a time from the exchange
// "DRVX", runs the request path on it and tells the requester that the reply is ready. Transactions
// run one at a time: a connection task that finds none under way runs its own here, as the driver
// would, and spares the two hand-offs; one that finds the executor busy queues its frame.
#include "exchange/exchange.h"
#include "mbtcp/frame.h"
#include "nvol/change_log.h"
#include "slave/request.h"
#include "tasks/os_task.h"

class MB_DataCache;

// What the requester waits for before it answers: a whole commit of the store begun after its
// writes, when they changed stored data.
struct MbCommit {
    bool due = false;
    u32 ticket = 0;
};

class MB_Driver : public OSRunnableTask {
public:
    explicit MB_Driver(MB_DataCache* cache);
    ~MB_Driver() override;
    void runTask() override;
    bool ready() const { return exchange_ != nullptr && executing_ != nullptr; }
    // Runs the frame's transaction on the calling task when none is under way; false, with
    // nothing done, when one is or a task waits for its turn (the frame then goes to "DRVX").
    // changes (may be null) gets the stored values the transaction changes, for their undoing.
    bool tryExecute(MbFrame& frame, MbCommit* commit, nvol::ChangeLog* changes);
    // A transaction's changes were undone (its commit was refused): the value cache takes its
    // snapshot again before anyone reads it.
    void changesUndone();

private:
    // Under executing_.
    MbCommit execute(MbFrame& frame, nvol::ChangeLog* changes);

    SlaveContext ctx_;
    xcb* exchange_ = nullptr;
    SEM_ID executing_ = nullptr;  // held for each transaction, whichever task runs it
};
