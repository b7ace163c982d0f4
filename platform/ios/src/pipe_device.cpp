/*
 * Serves a named pipe device from a kernel message queue: each non-empty write queues one message
 * and each read takes one, waiting or not as the descriptor was opened. Creation registers the
 * driver with the device table and notes it by name, so that deletion can find it, end its stream
 * and then remove the device.
 */
#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ios/character_driver.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "kernel/kernel.h"

namespace ios {
namespace {

class PipeDriver : public CharacterDriver {
public:
    PipeDriver(MSG_Q_ID queue, int nBytes) : queue_(queue), nBytes_(nBytes) {}
    ~PipeDriver() override { msgQDelete(queue_); }

    // Ends the stream; a zero-length message wakes a reader waiting on the empty queue (when the
    // queue is full, the reader finds the end after draining it).
    void end() {
        // Set before the send, so a reader woken by the empty message finds the end on its next
        // read too.
        ended_.store(true);
        msgQSend(queue_, "", 0, NO_WAIT, MSG_PRI_NORMAL);
    }

    // The handle says how the descriptor was opened: kNonBlocking never waits.
    int open(const std::string& path, int flags, int mode) override {
        const int handle = CharacterDriver::open(path, flags, mode);
        // The base class's handle only tells failure; the one returned carries the wait mode to
        // read and write.
        return handle < 0 ? handle : ((flags & O_NONBLOCK) != 0 ? kNonBlocking : kBlocking);
    }

    long read(int handle, char* buffer, std::size_t length) override {
        // Messages queued before the end are still delivered; 0 comes once none are left.
        if (ended_.load() && msgQNumMsgs(queue_) == 0) return 0;
        const int n = msgQReceive(queue_, buffer, static_cast<unsigned>(length), timeout(handle));
        if (n < 0) return fail(errnoGet() == S_objLib_OBJ_UNAVAILABLE ? EAGAIN : EIO);
        return n;
    }
    long write(int handle, const char* buffer, std::size_t length) override {
        // An empty message would reach the reader as 0, which means the end.
        if (length == 0) return 0;
        if (ended_.load() || length > static_cast<std::size_t>(nBytes_)) return fail(EPIPE);
        if (msgQSend(queue_, buffer, static_cast<unsigned>(length), timeout(handle), MSG_PRI_NORMAL) != OK)
            return fail(errnoGet() == S_objLib_OBJ_UNAVAILABLE ? EAGAIN : EIO);
        return static_cast<long>(length);
    }
    int ioctl(int, int function, std::intptr_t arg) override {
        if (function != FIONMSGS || arg == 0) return fail(ENOTSUP);
        *reinterpret_cast<int*>(arg) = msgQNumMsgs(queue_);
        return 0;
    }

private:
    static constexpr int kBlocking = 0;
    static constexpr int kNonBlocking = 1;
    static int timeout(int handle) { return handle == kNonBlocking ? NO_WAIT : WAIT_FOREVER; }

    MSG_Q_ID queue_;
    int nBytes_;
    std::atomic<bool> ended_{false};
};

std::mutex g_pipesLock;
// Weak, so an entry here does not keep a driver and its queue alive.
std::map<std::string, std::weak_ptr<PipeDriver>> g_pipes;

}  // namespace

int pipeDevCreate(const std::string& name, int nMessages, int nBytes) {
    if (nMessages < 1 || nBytes < 1) return -1;
    MSG_Q_ID queue = msgQCreate(nMessages, nBytes, MSG_Q_FIFO);
    if (queue == nullptr) return -1;
    // The driver owns the queue from here, so the failure return below does not delete it.
    auto driver = std::make_shared<PipeDriver>(queue, nBytes);
    if (iosDevAdd(name, driver) != 0) return -1;
    std::lock_guard<std::mutex> guard(g_pipesLock);
    g_pipes[name] = driver;
    return 0;
}

int pipeDevDelete(const std::string& name) {
    std::shared_ptr<PipeDriver> driver;
    {
        std::lock_guard<std::mutex> guard(g_pipesLock);
        const auto it = g_pipes.find(name);
        if (it == g_pipes.end()) return -1;
        driver = it->second.lock();
        g_pipes.erase(it);
    }
    // Done outside the lock and before the device goes, while this reference still holds the
    // queue.
    if (driver) driver->end();
    return iosDevDelete(name);
}

}  // namespace ios
