#pragma once
// The parameter store on plain memory in place of the EEPROM and FRAM chips, for benchmarks of what
// writes through it: the figures are the store's own cost, not a device's.

namespace bench {

// Once per program: the manual clock, the parameter-database semaphore, the store on memory
// devices, allocated and its runtime table filled.
void startMemoryNvol();

}  // namespace bench
