#pragma once
// The board's first hardware initialisation, before the kernel runs: the core and clock control
// registers, the local bus's user-programmable machines for the SRAM and the flash, the clocks and
// the size of the SRAM fitted.
#include <cstdint>

// Size of the SRAM fitted (2 or 4 MiB), found by sysHwMemInit; 0 before.
extern std::uint32_t bsp_sram_size;

void sysHwInit();
// The flash chip's size as its identification reports it (0 when it does not answer).
std::uint32_t sysGetFlashSize();
// Loads count words into a user-programmable machine's array (machine 0 UPM A, 1 UPM B) through
// the bank at csBase. 0, or -1 when the machine's array address stopped following the writes.
int sysUpmConfig(std::uint32_t csBase, int machine, const std::uint32_t* table, int count);
// Sizes the SRAM by address aliasing, keeping the bytes it probes, and sets its bank to match.
void sysHwMemInit();
