#include "mbtcp/driver.h"

#include "handoff_spin.h"
#include "mbtcp/frame.h"
#include "nvol/nvol_task.h"

namespace {
// Ten seconds of system ticks at the default rate: a store that has not cycled by then is stuck.
constexpr int kCommitWaitTicks = 600;
constexpr u32 kCyclesAfterWrite = 2;
}  // namespace

std::atomic<u32> g_mb_driver_posted{0};

bool mb_commit_wait() {
    SEM_ID sem = nvol_comms_write_sem;
    if (sem == nullptr) return true;
    const u32 noted = nvol_completed_iterations();
    for (int waited = 0; waited < kCommitWaitTicks; ++waited) {
        if (nvol_completed_iterations() - noted >= kCyclesAfterWrite) return true;
        semTake(sem, 1);
    }
    return nvol_completed_iterations() - noted >= kCyclesAfterWrite;
}

MB_Driver::MB_Driver(MB_DataCache* cache) {
    ctx_.regs.cache = cache;
    ctx_.commit_wait = mb_commit_wait;
    if (create_x("DRVX", &exchange_) != EXCH_OK) exchange_ = nullptr;
}

MB_Driver::~MB_Driver() {
    if (exchange_ != nullptr) delete_x(exchange_);
}

void MB_Driver::runTask() {
    ExchangeBuffer in{};
    while (!stopRequested() && exchange_ != nullptr) {
        mbtcp::spin_while_zero(g_mb_driver_posted);
        if (request_x(exchange_, &in, 0, 0) != EXCH_OK) continue;
        if (g_mb_driver_posted.load() != 0) g_mb_driver_posted.fetch_sub(1);
        auto* reply_to = reinterpret_cast<xcb*>(in.message.word[1]);
        auto* frame = reinterpret_cast<MbFrame*>(in.message.word[2]);
        if (frame != nullptr) {
            ctx_.regs.connection = static_cast<u8>(frame->connection);
            frame->length =
                static_cast<u32>(mb_process_request(ctx_, frame->request, MB_HEADER + frame->length, frame->reply));
            frame->answered.store(1, std::memory_order_release);
        }
        ExchangeBuffer out{};
        out.message.word[0] = 1;
        while (reply_to != nullptr && send_x(reply_to, &out) == EXCH_FULL) taskDelay(1);
    }
}
