#pragma once
// The FPGA's five interrupt sources behind one processor interrupt line (IRQ 19).
#include <cstdint>

enum FpgaIntSource {
    FPGA_INT_RTC_TICK = 0,
    FPGA_INT_SPI_DONE = 1,
    FPGA_INT_B_REL_IO = 2,
    FPGA_INT_SPI_ERROR = 3,
    FPGA_INT_SPARE = 4,
    FPGA_INT_SOURCE_COUNT = 5,
};

// Runs at interrupt level with the argument given at connect time.
using FpgaIntRoutine = void (*)(std::intptr_t arg);

// Finds the FPGA, connects every source to the default routine, masks all sources and enables
// IRQ 19. Halts the board when the FPGA does not answer.
int sysFpgaIntInit();
// 0, or -1 for a source of 5 or more.
int sysFpgaIntConnect(unsigned source, FpgaIntRoutine routine, std::intptr_t arg);
int sysFpgaIntEnable(unsigned source);
int sysFpgaIntDisable(unsigned source);
// The IRQ 19 routine: serves the first pending source in the order 0..4.
void sysFpgaIntDemux(std::intptr_t unused);
