#pragma once
// Finding the FPGA on PCI and reaching its registers.
#include <cstdint>

#include "hw/bus.h"
#include "hw/regs/fpga.h"

namespace board {

using FpgaSpiWindow = hw::regs::Window<hw::regs::fpga::Spi>;
using FpgaControlWindow = hw::regs::Window<hw::regs::fpga::Control>;
using FpgaBufferWindow = hw::regs::Window<hw::regs::fpga::Buffers>;

// Reads both window bases from PCI configuration space; false when the FPGA does not answer.
bool fpgaFind(FpgaSpiWindow* spi, FpgaControlWindow* control);
// The base of the backplane message buffers (function 0's second window); false when absent.
bool fpgaFindBuffers(FpgaBufferWindow* buffers);

// The control window's output byte (hw::regs::fpga::Control::kOutputs: watchdog relay, battery load, serial
// enables): every change is one read-modify-write under the interrupt lock. Returns the byte read back.
std::uint8_t fpgaControlByteModify(FpgaControlWindow control, std::uint8_t clearBits, std::uint8_t setBits);

}  // namespace board

#include <atomic>

#include "kernel/kernel.h"

namespace board {
// A driver's kernel semaphore, created on first use (under the interrupt lock, so two first users
// cannot both create it). Mutexes when mutex is true, else empty binary semaphores.
SEM_ID lazySemaphore(std::atomic<SEM_ID>& slot, bool mutex);
}  // namespace board
