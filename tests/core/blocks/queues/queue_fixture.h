#pragma once
// Queue tests run with the kernel on its manual clock and the exchange locks created.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "queues/broadcast_queue.h"

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
    }
    void TearDown() override {
        // Dropping every attachment lets each queue be deleted with its reader records.
        for (QueueHandle& h : created_) {
            QueueHandle byName{h.name, nullptr};
            while (delete_queue(&byName, 1) == QUEUE_IN_USE) task_detach_queue(&byName, 0);
        }
        kernel::clockShutdown();
    }

    // Creates a queue and remembers it for removal.
    QueueHandle& make(const char* name, u32 size, u16 headroom) {
        created_.push_back({name, nullptr});
        EXPECT_EQ(create_queue(size, &created_.back(), headroom, 1), QUEUE_OK);
        created_.back().queue = extract_queue_id(&created_.back());
        return created_.back();
    }
    static int attachReader(QueueHandle& h, u32 id) { return task_attach_to_read_queue(&h, id); }

    static std::vector<u8> bytes(std::size_t n, u8 seed) {
        std::vector<u8> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
        return v;
    }
    static int write(QueueHandle& h, const std::vector<u8>& msg) {
        return write_q(h.queue, msg.data(), static_cast<u16>(msg.size()), nullptr, 0, 9);
    }
    // Reads one message with a roomy buffer; returns the status and fills out.
    static int read(QueueHandle& h, u32 id, std::vector<u8>& out) {
        std::vector<u8> buffer(0xFFFF);
        u16 got = 0xFFFF;
        const int rc = read_q(h.queue, buffer.data(), 0xFFFF, &got, id);
        out.assign(buffer.begin(), buffer.begin() + (rc == QUEUE_OK || rc == QUEUE_TRUNCATED ? got : 0));
        return rc;
    }

private:
    std::deque<QueueHandle> created_;
};
