#include "mbtcp/driver.h"

#include "kernel/clock.h"
#include "mbtcp/frame.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"

MB_Driver::MB_Driver(MB_DataCache* cache) {
    ctx_.regs.cache = cache;
    ctx_.stored_changes = nvol::changes_by_this_task;
    if (create_x("DRVX", &exchange_) != EXCH_OK) exchange_ = nullptr;
}

MB_Driver::~MB_Driver() {
    if (exchange_ != nullptr) delete_x(exchange_);
}

// The driver blocks on its exchange until a frame is posted, and the requester blocks on its own
// until the reply-ready message: each hand-off is one message and one wake-up, never a poll. The
// requester is signalled once the driver waits for the next frame (or has taken one already).
void MB_Driver::runTask() {
    ExchangeBuffer in{};
    int got = exchange_ != nullptr ? request_x(exchange_, &in, 0, 0) : EXCH_ERROR;
    while (!stopRequested() && exchange_ != nullptr) {
        if (got == EXCH_DELETED || got == EXCH_ERROR) return;
        auto* reply_to = got == EXCH_OK ? reinterpret_cast<xcb*>(in.message.word[1]) : nullptr;
        auto* frame = got == EXCH_OK ? reinterpret_cast<MbFrame*>(in.message.word[2]) : nullptr;
        if (frame != nullptr) {
            ctx_.regs.connection = static_cast<u8>(frame->connection);
            frame->length =
                static_cast<u32>(processTransaction(ctx_, frame->request, MB_HEADER + frame->length, frame->reply));
        }
        ExchangeBuffer out{};
        out.message.word[0] = 1;
        // Writes that changed stored data: the requester waits for their commit, not this task. The
        // store is asked for its iteration now, so that it runs while the reply is handed over.
        if (frame != nullptr && ctx_.commit_due) {
            out.message.word[1] = 1;
            out.message.word[2] = nvol::commit_ticket();
            nvol::request_iteration();
        }
        kernel::WakeOnBlocking handOff;
        if (reply_to != nullptr) exchange::send_waiting(reply_to, &out, 0);
        got = request_x(exchange_, &in, 0, 0);
    }
}
