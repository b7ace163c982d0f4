/*
 * Keeps a table of interrupt vectors and delivers raised ones to their connected routines. A raise
 * from interrupt context runs the routine directly; from elsewhere it goes through the kernel,
 * with the vector number packed into the pointer argument. The fields are atomic, so the table
 * needs no lock.
 */
#include "hw/interrupts.h"

#include <array>
#include <atomic>

#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace hw {
namespace {

struct Vector {
    std::atomic<VectorRoutine> routine{nullptr};
    std::atomic<std::intptr_t> arg{0};
    std::atomic<bool> enabled{false};
};

std::array<Vector, kVectorCount> g_vectors;

bool valid(int vector) { return vector >= 0 && vector < kVectorCount; }

void runVector(void* raw) {
    const int vector = static_cast<int>(reinterpret_cast<std::intptr_t>(raw));
    Vector& v = g_vectors[static_cast<std::size_t>(vector)];
    VectorRoutine routine = v.routine.load();
    // The enable flag is checked at delivery, so a vector disabled after the raise is dropped, not
    // kept for later.
    if (routine != nullptr && v.enabled.load()) routine(v.arg.load());
}

}  // namespace

int intConnect(int vector, VectorRoutine routine, std::intptr_t arg) {
    if (!valid(vector)) return -1;
    Vector& v = g_vectors[static_cast<std::size_t>(vector)];
    // The argument is stored first, so a first connection never exposes the routine without it.
    v.arg.store(arg);
    v.routine.store(routine);
    return 0;
}

int intEnable(int vector) {
    if (!valid(vector)) return -1;
    g_vectors[static_cast<std::size_t>(vector)].enabled.store(true);
    return 0;
}

int intDisable(int vector) {
    if (!valid(vector)) return -1;
    g_vectors[static_cast<std::size_t>(vector)].enabled.store(false);
    return 0;
}

void intRaise(int vector) {
    if (!valid(vector)) return;
    void* raw = reinterpret_cast<void*>(static_cast<std::intptr_t>(vector));
    if (intContext()) {
        runVector(raw);
    } else {
        kernel::raiseInterrupt(runVector, raw);
    }
}

void intResetAll() {
    for (Vector& v : g_vectors) {
        // Disabled first, so deliveries stop before the routine and argument are cleared.
        v.enabled.store(false);
        v.routine.store(nullptr);
        v.arg.store(0);
    }
}

}  // namespace hw
