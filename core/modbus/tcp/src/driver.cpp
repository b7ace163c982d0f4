#include "mbtcp/driver.h"

#include "kernel/clock.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"
#include "slave/value_cache.h"

MB_Driver::MB_Driver(MB_DataCache* cache) : executing_(semMCreate(SEM_Q_FIFO)) {
    ctx_.regs.cache = cache;
    ctx_.stored_changes = nvol::changes_by_this_task;
    if (create_x("DRVX", &exchange_) != EXCH_OK) exchange_ = nullptr;
}

MB_Driver::~MB_Driver() {
    if (exchange_ != nullptr) delete_x(exchange_);
    if (executing_ != nullptr) semDelete(executing_);
}

MbCommit MB_Driver::execute(MbFrame& frame, nvol::ChangeLog* changes) {
    if (changes != nullptr) changes->clear();
    const nvol::ChangeLog::Recording recording(changes);
    ctx_.regs.connection = static_cast<u8>(frame.connection);
    frame.length = static_cast<u32>(processTransaction(ctx_, frame.request, MB_HEADER + frame.length, frame.reply));
    return MbCommit{ctx_.commit_due, ctx_.commit_due ? nvol::commit_ticket() : 0};
}

bool MB_Driver::tryExecute(MbFrame& frame, MbCommit* commit, nvol::ChangeLog* changes) {
    // The mutex goes to its waiters in turn, so a queued frame is never passed over for long.
    if (executing_ == nullptr || semTake(executing_, NO_WAIT) != OK) return false;
    *commit = execute(frame, changes);
    semGive(executing_);
    return true;
}

void MB_Driver::changesUndone() {
    if (ctx_.regs.cache != nullptr) ctx_.regs.cache->markStale();
}

// The driver blocks on its exchange until a frame is posted, and the requester blocks on its own
// until the reply-ready message: each hand-off is one message and one wake-up, never a poll. The
// requester is signalled once the driver waits for the next frame (or has taken one already).
void MB_Driver::runTask() {
    ExchangeBuffer in{};
    int got = ready() ? request_x(exchange_, &in, 0, 0) : EXCH_ERROR;
    while (!stopRequested() && ready()) {
        if (got == EXCH_DELETED || got == EXCH_ERROR) return;
        auto* reply_to = got == EXCH_OK ? reinterpret_cast<xcb*>(in.message.word[1]) : nullptr;
        auto* frame = got == EXCH_OK ? reinterpret_cast<MbFrame*>(in.message.word[2]) : nullptr;
        auto* changes = got == EXCH_OK ? reinterpret_cast<nvol::ChangeLog*>(in.message.word[3]) : nullptr;
        MbCommit commit;
        bool executed = false;
        if (frame != nullptr && semTake(executing_, WAIT_FOREVER) == OK) {
            commit = execute(*frame, changes);
            semGive(executing_);
            executed = true;
        }
        ExchangeBuffer out{};
        out.message.word[0] = executed ? 1 : 0;
        // Writes that changed stored data: the requester waits for their commit, not this task.
        out.message.word[1] = commit.due ? 1 : 0;
        out.message.word[2] = commit.ticket;
        kernel::WakeOnBlocking handOff;
        if (reply_to != nullptr) exchange::send_waiting(reply_to, &out, 0);
        got = request_x(exchange_, &in, 0, 0);
    }
}
