/*
 * Hands received Ethernet frames from interrupt to task level: the interrupt only gives a
 * semaphore, and the task it wakes drains the ring through one stack buffer into the rate filter.
 * The init call sets up both halves; once it has succeeded, further calls return 0 and change
 * nothing.
 */
#include "board/ethernet_rx.h"

#include <cstdint>

#include "board/storm.h"
#include "driver_state.h"
#include "hw/interrupts.h"
#include "hw/sim_board.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"

namespace {

constexpr std::size_t kMaxFrame = 1518;

SEM_ID g_received = nullptr;
TASK_ID g_task = ERROR;

void receiveInterrupt(std::intptr_t) { semGive(g_received); }

void receiveTask(std::intptr_t) {
    std::uint8_t frame[kMaxFrame];
    for (;;) {
        semTake(g_received, WAIT_FOREVER);
        // One interrupt may stand for several frames: the ring is emptied each time.
        while (const std::size_t length = hw::ethernetTakeFrame(frame, sizeof frame)) {
            sysQuillmereEtherRateFilter(frame, length);
        }
    }
}

}  // namespace

int sysQuillmereEthernetRxInit() {
    if (g_task != ERROR) return 0;
    if (g_received == nullptr) g_received = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (g_received == nullptr) return -1;
    // The semaphore and the task exist before the vector is connected, so the first interrupt
    // already has something to give.
    g_task = taskSpawn(task_table::kNetReceive, receiveTask, 0);
    if (g_task == ERROR) return -1;
    hw::intConnect(hw::kVectorTsec1Rx, receiveInterrupt, 0);
    hw::intEnable(hw::kVectorTsec1Rx);
    return 0;
}

void ethernetRxResetForTest() {
    g_received = nullptr;
    g_task = ERROR;
}
