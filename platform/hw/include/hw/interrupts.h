#pragma once
// The processor's interrupt controller as the drivers see it: routines connected to vectors, run
// on the kernel's interrupt executor under the interrupt lock.
#include <cstdint>

namespace hw {

using VectorRoutine = void (*)(std::intptr_t arg);

// Vectors of this board.
constexpr int kVectorPowerFail = 17;
constexpr int kVectorFpga = 19;          // FPGA interrupt line (IRQ 19), level-triggered
constexpr int kVectorTsec1Rx = 33;       // the Ethernet controller received a frame
constexpr int kVectorFpgaWatchdog = 48;  // external IRQ 0, edge
constexpr int kVectorPit = 65;
constexpr int kVectorGpt4 = 73;
constexpr int kVectorGpt2 = 79;
constexpr int kVectorGpt3 = 85;
constexpr int kVectorGpt1 = 91;
constexpr int kVectorCount = 128;

// 0, or -1 for a vector out of range.
int intConnect(int vector, VectorRoutine routine, std::intptr_t arg);
int intEnable(int vector);
int intDisable(int vector);

// Device side: asks for the vector's routine to run. On the interrupt executor it runs at once
// (the caller is already at interrupt level); elsewhere it is queued to the executor. A disabled or
// unconnected vector drops the request.
void intRaise(int vector);

// Forgets every connection (board teardown).
void intResetAll();

}  // namespace hw
