// The device task's run loop and its transaction step.
#include "master/mc_device.h"

#include <algorithm>
#include <cstring>

#include "kernel/delete_safe.h"
#include "shell/console_out.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"
#include "tasks/preemption_lock.h"

// Handed to every exchange as its trace filter. The shell changes it while device tasks run, hence
// the atomic.
std::atomic<int> mcd_function{-1};

namespace {

constexpr u32 kLocalHostTimeoutMs = 60000;
constexpr u32 kPruneIterations = 60;  // the pool is pruned every 62nd iteration
constexpr u16 kProbeRegister = 1;
constexpr u16 kDefaultMaxBlock = 32;

}  // namespace

// wake_ starts empty, so the first wait on it blocks until something is given. Both mutexes lend
// the waiter's priority to the holder. A null pool means the one shared by the class.
mc_deviceRunnable::mc_deviceRunnable(i16 deviceNumber, mc_socketPool* pool)
    : deviceNumber_(deviceNumber),
      wake_(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)),
      lock_(semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE)),
      hostLock_(semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE)),
      pool_(pool != nullptr ? pool : &mc_deviceRunnable::pool()) {
    for (mc_dataList& l : lists_) l.setMaxBlockSize(kDefaultMaxBlock);
    const f64 now = get_elapsed_ticks();
    for (f64& due : nextDue_) due = now;
}

// The order matters: the stop request gets the task out of its waits, then the task object goes,
// and only then the probe and the semaphores its loop uses.
mc_deviceRunnable::~mc_deviceRunnable() {
    DeleteSafeSection safe;
    requestStop();
    delete task_;
    if (probe_ != nullptr) mc_data::deleteTransaction(probe_);
    for (SEM_ID s : {wake_, lock_, hostLock_}) {
        if (s != nullptr) semDelete(s);
    }
}

// The flag is set before the two wake-ups, so a task that wakes finds it. wait_ covers a socket
// wait and wake_ the idle sleep; a give that comes before the take is kept by the binary
// semaphore.
void mc_deviceRunnable::requestStop() {
    stop();
    wait_.wake();
    semGive(wake_);
}

void mc_deviceRunnable::add(mc_data* item, ENUM_MCUpdateIntervals interval) {
    // Any interval from MC_ACYCLIC upward lands in the acyclic list, which also keeps the index in
    // range. The give is needed because an idle device sleeps without a time limit.
    lists_[interval < MC_ACYCLIC ? interval : MC_ACYCLIC].addToList(item);
    semGive(wake_);
}

// The flag is read at the start of each pass, so disabling lets an exchange under way finish.
void mc_deviceRunnable::setEnable(bool enable) {
    enable_.store(enable);
    semGive(wake_);
}

// A null host becomes the empty string and a long one is cut at kHostLength. transact holds
// hostLock_ only while it copies the name, so the caller never waits for an exchange; retries of a
// running transaction keep the old host.
void mc_deviceRunnable::setAddressOrName(const char* host) {
    semTake(hostLock_, WAIT_FOREVER);
    host_.assign(host != nullptr ? host : "", host != nullptr ? strnlen(host, kHostLength) : 0);
    semGive(hostLock_);
}

void mc_deviceRunnable::setMaxBlockSize(u16 maxBlock) {
    for (mc_dataList& l : lists_) l.setMaxBlockSize(maxBlock);
}

void mc_deviceRunnable::setEnableMerge(bool enable) {
    for (mc_dataList& l : lists_) l.setMergeEnable(enable);
}

// Takes seconds and keeps engine ticks. The acyclic list has no period, so its index is refused.
// At 10 ticks a second, 0.05 s would give 0.5 and is raised to 1.
void mc_deviceRunnable::setUpdateRate(u8 list, f64 seconds) {
    if (list >= MC_ACYCLIC) {
        shell::consolePrintf("Sanity check failed in mc_deviceRunnable::setUpdateRate\r\n");
        return;
    }
    // A period below one engine tick would never let the next-due time pass the clock.
    period_[list].store(std::max(seconds * get_ticks_per_second(), 1.0));
}

// The first list that is not at success decides the answer; later lists are not asked.
ENUM_MCStatus mc_deviceRunnable::getDataStatus() {
    for (mc_dataList& l : lists_) {
        const ENUM_MCStatus s = l.getDataStatus();
        if (s != MC_SUCCESS) return s;
    }
    return MC_SUCCESS;
}

// actual_ holds the ticks by which serveCyclic last moved the due time, so these are whole
// periods, including skipped ones, given in seconds.
f64 mc_deviceRunnable::getAHIGHI() const { return actual_[MC_HIGH].load() / get_ticks_per_second(); }
f64 mc_deviceRunnable::getAMEDI() const { return actual_[MC_MEDIUM].load() / get_ticks_per_second(); }
f64 mc_deviceRunnable::getALOWI() const { return actual_[MC_LOW].load() / get_ticks_per_second(); }

// Loaded once, so a change by another task cannot slip in between the test and the return.
FILE* mc_deviceRunnable::traceStream() const {
    FILE* f = verboseFile_.load();
    return f != nullptr ? f : shell::consoleStream();
}

// Must run in the device's own task, as it works on taskIdSelf. The old offset is taken off the
// current priority before the new one is added: 101 with offset 1 becomes 103 for offset 3.
// Preemption is locked so that nothing changes the priority between the read and the write.
void mc_deviceRunnable::setPriorityOffset(int offset) {
    PreemptionLock locked;
    int current = basePriority_;
    taskPriorityGet(taskIdSelf(), &current);
    const int priority = std::clamp(current - priorityOffset_ + offset, 1, 254);
    taskPrioritySet(taskIdSelf(), priority);
    priorityOffset_ = offset;
}

void mc_deviceRunnable::runTask() {
    basePriority_ = s_priority;
    const f64 now = get_elapsed_ticks();
    // Set again here so that the time between construction and start does not count as missed
    // periods.
    for (f64& due : nextDue_) due = now;
    probeCounter_ = 0;
    pruneCounter_ = 0;
    priorityOffset_ = 0;
    while (!stopRequested()) iterate();
}

// The offset of the list served last stays while the next item comes from the same list: a
// priority change takes the task lock, which every task shares.
void mc_deviceRunnable::iterate() {
    // Only the unregistered device counts and prunes. It does so before taking its own lock, and
    // on disabled passes too.
    if (deviceNumber_ < 0 && ++pruneCounter_ - 1 > kPruneIterations) {
        pool_->prune();
        pruneCounter_ = 0;
    }
    // The base priority is restored before the sleep. After a wake-up the pass returns instead of
    // going on, so the stop and enable flags are tested afresh.
    if (!enable_.load()) {
        if (priorityOffset_ != 0) setPriorityOffset(0);
        semTake(wake_, WAIT_FOREVER);
        return;
    }
    // Held through the serving step, exchanges and retries included, and released before the
    // sleeps at the end. Each way out from here has to unlock.
    lock();
    // A probe queued in an earlier pass is freed before another can be made, so at most one
    // exists.
    if (probe_ != nullptr) {
        mc_data::deleteTransaction(probe_);
        probe_ = nullptr;
    }
    if (!offline_.load()) {
        currentRetries_ = retries_.load();
        probeCounter_ = 0;
    } else if (deviceNumber_ < 0) {
        // The unregistered device does not probe: it drops the offline state and starts a new
        // pass, so one item's failure does not hold back the next.
        offline_.store(false);
        unlock();
        return;
    } else {
        // serveCyclic does nothing while offline, so the time-out is written to the cyclic lists
        // here for their readers to see.
        for (int l = MC_HIGH; l <= MC_LOW; ++l) lists_[l].setStatus(MC_TIMEOUT);
        // This counts passes, not ticks; an offline pass with nothing to send ends in
        // taskDelay(1). At 10 engine ticks a second the limit is 600 and pass 602 queues the
        // probe. It goes through the acyclic list, the only one served while offline.
        if (++probeCounter_ - 1 > 60 * get_ticks_per_second()) {
            probe_ = new mc_dataReadUnsignedInt(MC_READ_HOLDING_REGISTERS, kProbeRegister, MC_UINT);
            lists_[MC_ACYCLIC].addToList(probe_);
            probeCounter_ = 0;
        }
        // With no retries, an offline device costs one attempt per item: the first already exceeds
        // 0.
        currentRetries_ = 0;
    }
    // At most one item is sent per pass, acyclic first, so a newly queued request waits for no
    // more than the one cyclic transaction in hand.
    const bool worked = serveAcyclic() || serveCyclic();
    const bool idle = !worked && waitsForWork();
    unlock();
    if (!worked && priorityOffset_ != 0) setPriorityOffset(0);
    // An item added after the unlock is not missed: its give stays in wake_ and ends this wait at
    // once. When only time can bring work, the task looks again after a tick.
    if (idle) {
        semTake(wake_, WAIT_FOREVER);
    } else if (!worked) {
        taskDelay(1);
    }
}

// Tells whether only a give on wake_ can bring work. An offline device must keep counting towards
// its probe, filled cyclic lists must watch their due times, and the unregistered device must go
// on pruning while the pool holds a socket.
bool mc_deviceRunnable::waitsForWork() {
    if (offline_.load() || !lists_[MC_ACYCLIC].empty()) return false;
    if (online_.load()) {
        for (int l = MC_HIGH; l <= MC_LOW; ++l) {
            if (!lists_[l].empty()) return false;
        }
    }
    return deviceNumber_ >= 0 || pool_->size() == 0;
}

bool mc_deviceRunnable::serveAcyclic() {
    mc_dataList& list = lists_[MC_ACYCLIC];
    mc_data* item = list.getNextInList();
    if (item == nullptr) return false;
    // Read once, before transact changes the status, because it decides both the sending and the
    // removal. An idle item stays in the list and the pass counts as having done nothing.
    const bool send = item->getStatus() != MC_IDLE;
    if (send && priorityOffset_ != 0) setPriorityOffset(0);
    if (send) transact(item);
    list.doneWith(item);
    if (send) list.removeFromList(item);
    return send;
}

// Serves one item per call. due_ carries a sweep across calls until the list returns no more
// items, and the search restarts at the high list each time, so a high list that falls due breaks
// into a low sweep between two items.
bool mc_deviceRunnable::serveCyclic() {
    if (!online_.load() || offline_.load()) return false;
    const f64 now = get_elapsed_ticks();
    // Due at its due time: a list of one engine tick's period is then swept at every tick.
    for (int l = MC_HIGH; l <= MC_LOW; ++l) {
        if (nextDue_[l] <= now) due_[l] = true;
    }
    for (int l = MC_HIGH; l <= MC_LOW; ++l) {
        if (!due_[l]) continue;
        mc_data* item = lists_[l].getNextInList();
        if (item != nullptr) {
            if (priorityOffset_ != l + 1) setPriorityOffset(l + 1);
            // An idle item is passed over but still counts as work, so the sweep goes on without a
            // delay.
            if (item->getStatus() != MC_IDLE) transact(item);
            lists_[l].doneWith(item);
            return true;
        }
        // The sweep is complete: due again one period after the last due time, missed periods skipped.
        due_[l] = false;
        // With period 10, due time 100 and now 125, the due time moves to 130 and 30 is recorded
        // as the actual interval. The floor of 1 keeps the loop from running forever on a zero
        // period.
        const f64 period = std::max(period_[l].load(), 1.0);
        f64 added = 0.0;
        while (nextDue_[l] <= now) {
            nextDue_[l] += period;
            added += period;
        }
        actual_[l].store(added);
    }
    return false;
}

// Runs one item to its end, retries included. Each attempt claims a socket from the pool, opens it
// if needed, exchanges, and sorts the outcome into counters and the two flags end and close. The
// final status goes to the item and decides whether the device is offline.
ENUM_MCStatus mc_deviceRunnable::transact(mc_data* item) {
    std::string host;
    u8 unit = 0;
    if (item->getIpAddress() != nullptr) {
        host = item->getIpAddress();
        unit = item->getModbusAddress();
    } else {
        semTake(hostLock_, WAIT_FOREVER);
        host = host_;
        semGive(hostLock_);
        unit = unitId_.load();
    }
    const bool local = mc_localHost(host.c_str());
    const u32 timeoutMs = local ? kLocalHostTimeoutMs : timeoutMs_.load();
    bool connected = false;
    for (u16 attempts = 0;;) {
        // The socket comes back locked for this task, so each path through the loop body must
        // unlock it.
        mc_lockableSocket* socket = pool_->getSocket(host.c_str(), unit, share_.load());
        int* fd = socket->getFdPtr();
        bool end = false;
        bool backOff = false;
        if (*fd < 0) {
            // The unregistered device prunes the pool: one that waits for work must learn that
            // the pool holds a connection again.
            if (m_unregisteredDevice != nullptr && m_unregisteredDevice != this) semGive(m_unregisteredDevice->wake_);
            *fd = open(host.c_str(), timeoutMs);
            // open has already put the reason in status_. A failed open ends the item without
            // using its retries.
            if (*fd < 0) {
                item->setStatus(status_.load());
                end = true;
            }
        }
        if (*fd >= 0) {
            // The trace stream may change between exchanges, never during one.
            FILE* trace = verbose_.load() ? traceStream() : nullptr;
            ENUM_MCStatus outcome =
                item->transact(*fd, unit, timeoutMs, trace, mcd_function.load(), host.c_str(), wait_);
            // The exchange clears the stream only if it is still the one that failed; a newer one
            // set meanwhile stays.
            if (trace != nullptr && trace != shell::consoleStream() && std::ferror(trace) != 0) {
                // The trace port's client has gone: back to the console.
                verboseFile_.compare_exchange_strong(trace, nullptr);
            }
            // Nothing is counted and status_ keeps its earlier value. The break skips the common
            // unlock, so the socket is released here.
            if (outcome == MC_DISABLED) {
                connected = true;
                socket->unlock();
                break;
            }
            count(RQ);
            if (outcome != MC_SUCCESS && outcome != MC_ACKNOWLEDGE) count(BD);
            // From a local host this outcome is handled as a time-out, so it counts under TO and
            // closes the connection.
            if (local && outcome == MC_NO_RESPONSE) outcome = MC_TIMEOUT;
            status_.store(outcome);
            // close drops the connection so that the next attempt opens a new one; end stops the
            // retries. An outcome that sets neither, such as a busy slave, is retried over the
            // same connection.
            bool close = false;
            switch (outcome) {
                case MC_SUCCESS:
                case MC_ACKNOWLEDGE:
                    count(GD);
                    end = true;
                    break;
                case MC_ILLEGAL_FUNCTION:
                    count(E01);
                    end = true;
                    break;
                case MC_ILLEGAL_ADDRESS:
                    count(E02);
                    end = true;
                    break;
                case MC_ILLEGAL_VALUE:
                    count(E03);
                    end = true;
                    break;
                case MC_SLAVE_FAILURE:
                    count(E04);
                    backOff = true;
                    break;
                case MC_SLAVE_BUSY:
                case MC_PARITY_ERROR: break;
                case MC_NEGATIVE_ACKNOWLEDGE:
                case MC_BAD_SUB:
                case MC_LOOPBACK_FAIL: end = true; break;
                case MC_BAD_GATEWAY: count(E10); break;
                case MC_NO_RESPONSE: count(E11); break;
                case MC_TIMEOUT:
                    count(TO);
                    close = true;
                    break;
                case MC_WRITE_FAIL:
                    close = true;
                    outcome = MC_TIMEOUT;
                    break;
                case MC_MASTER_REJECT:
                    count(MR);
                    end = true;
                    break;
                default:
                    outcome = MC_UNKNOWN_ERROR;
                    close = true;
                    end = true;
                    break;
            }
            if (close) socket->closeFd();
            status_.store(outcome);
        }
        ++attempts;
        // With 2 retries, attempts 1 and 2 may go on and the third ends the loop.
        if (attempts > currentRetries_) end = true;
        // Read before the unlock: after it, prune may delete the socket and fd would dangle.
        connected = *fd >= 0;
        socket->unlock();
        if (item->getUnregister()) end = true;
        if (end) break;
        count(RT);
        // Exception 4's short back-off before the next attempt, in system-clock ticks at the engine's
        // rate (4 ticks for 500 ms): on the device's own time-out, not the minute a local host gets to
        // answer, and with the connection free for the other devices meanwhile.
        if (backOff) taskDelay(static_cast<int>(u64{timeoutMs_.load()} * get_ticks_per_second() / 1000));
    }
    item->setStatus(status_.load());
    // A loopback finds its mismatch as it takes the status: the device reports what the echo shows.
    if (item->getStatus() == MC_LOOPBACK_FAIL) status_.store(MC_LOOPBACK_FAIL);
    const ENUM_MCStatus s = status_.load();
    // An exception reply proves the slave is there, so it keeps the device online; a failed
    // connect or a time-out takes it offline. An item being unregistered cannot take it offline.
    if (connected && s != MC_NO_RESPONSE && s != MC_TIMEOUT) {
        offline_.store(false);
    } else if (!item->getUnregister()) {
        offline_.store(true);
    }
    return s;
}
