#pragma once
// The 30 recording-group queues for tests of message writers: created on the manual clock with
// one reader attached to each, read back record by record, removed again. The test links
// qm_core_blocks_queues, qm_core_blocks_exchange and qm_platform_kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/be.h"
#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "queues/broadcast_queue.h"
#include "queues/queue_set.h"

namespace testsupport {

class GroupQueues {
public:
    static constexpr u32 kReader = 77;

    // With onRunningClock the queues go on a clock (and exchanges) the test has started already,
    // such as a test board's, which they leave running.
    explicit GroupQueues(bool onRunningClock = false) : ownClock_(!onRunningClock) {
        if (ownClock_) {
            kernel::clockStart(kernel::ClockMode::Manual);
            initialise_x();
        }
        EXPECT_EQ(create_group_queues(), QUEUE_OK);
        for (auto& h : g_groupQ) EXPECT_EQ(task_attach_to_read_queue(&h, kReader), QUEUE_OK);
    }
    ~GroupQueues() {
        for (auto& h : g_groupQ) {
            QueueHandle byName{h.name, nullptr};
            while (delete_queue(&byName, 1) == QUEUE_IN_USE) task_detach_queue(&byName, 0);
            h.queue = nullptr;
        }
        if (ownClock_) kernel::clockShutdown();
    }
    GroupQueues(const GroupQueues&) = delete;
    GroupQueues& operator=(const GroupQueues&) = delete;

    // The next record of the group's queue; empty when none waits.
    std::vector<u8> next(unsigned group) {
        std::vector<u8> buffer(0xFFFF);
        u16 got = 0;
        if (g_groupQ[group].queue == nullptr) return {};
        const int rc = read_q(g_groupQ[group].queue, buffer.data(), 0xFFFF, &got, kReader);
        if (rc != QUEUE_OK) return {};
        buffer.resize(got);
        return buffer;
    }
    // Every record waiting in the group's queue.
    std::vector<std::vector<u8>> all(unsigned group) {
        std::vector<std::vector<u8>> records;
        for (auto r = next(group); !r.empty(); r = next(group)) records.push_back(r);
        return records;
    }

    // The text of a record (from byte 16 to its terminator) as 8-bit text.
    static std::string text(const std::vector<u8>& record) {
        std::string s;
        for (std::size_t k = 16; k + 1 < record.size(); k += 2) {
            const u16 c = load_be<u16>(record.data() + k);
            if (c == 0) break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }
    static u32 category(const std::vector<u8>& record) { return record.size() >= 4 ? load_be<u32>(record.data()) : 0; }

private:
    bool ownClock_;
};

// The bytes a record of category, time and (8-bit) text must have.
inline std::vector<u8> group_record_bytes(u32 category, f64 utc_ms, const std::string& text) {
    std::vector<u8> out(16 + 2 * (text.size() + 1));
    store_be<u32>(out.data(), category);
    store_be<u16>(out.data() + 4, 1);
    store_be<f64>(out.data() + 6, utc_ms);
    store_be<u16>(out.data() + 14, 4);
    for (std::size_t k = 0; k < text.size(); ++k) {
        store_be<u16>(out.data() + 16 + 2 * k, static_cast<u8>(text[k]));
    }
    return out;
}

}  // namespace testsupport
