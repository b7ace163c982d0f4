#include "testsupport/kernel_task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/clock.h"

namespace testsupport {
namespace {

struct Body {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

std::mutex g_lock;
std::vector<std::unique_ptr<Body>> g_bodies;  // kept for the program's life (see spawnTask)

Body* keep(std::function<void()> fn) {
    auto body = std::make_unique<Body>();
    body->fn = std::move(fn);
    std::lock_guard<std::mutex> guard(g_lock);
    g_bodies.push_back(std::move(body));
    return g_bodies.back().get();
}

void entry(std::intptr_t arg) {
    auto* body = reinterpret_cast<Body*>(arg);
    body->fn();
    body->done.store(true);
}

TASK_ID spawnBody(Body* body, const char* name, int priority, int stackSize) {
    return taskSpawn(name, priority, 0, stackSize, entry, reinterpret_cast<std::intptr_t>(body));
}

}  // namespace

TASK_ID spawnTask(std::function<void()> body, const char* name, int priority, int stackSize) {
    return spawnBody(keep(std::move(body)), name, priority, stackSize);
}

bool runInTask(std::function<void()> body, std::uint64_t maxTicks1024) {
    Body* b = keep(std::move(body));
    if (spawnBody(b, "tTestCall", 100, 65536) == ERROR) return false;
    kernel::clockSettle();
    for (std::uint64_t i = 0; i < maxTicks1024 && !b->done.load(); ++i) kernel::clockAdvanceTicks1024(1);
    // A task that waits outside the kernel on the host (a file, a peer) does not hold the clock up,
    // which may have raced ahead of it; its body refers to the caller's frame, so give it real time
    // to end before answering.
    for (int ms = 0; ms < 30000 && !b->done.load(); ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Settled either way: the task has ended, or (not done) is blocked and not half-way through a step.
    kernel::clockSettle();
    return b->done.load();
}

}  // namespace testsupport
