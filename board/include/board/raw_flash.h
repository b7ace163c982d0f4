#pragma once
// Direct erase, program and read of the NOR flash regions below the flash drives (boot ROM and
// reserved region). Addresses are bus addresses. A message buffer, where given, receives the
// failure text (36 bytes are enough).
#include <cstdint>

int m29ewWriteBufferSizeGet();
int m29ewSimpleEraseRomRange(std::uint32_t start, std::uint32_t length, char* message);
// At most 512 bytes; refused when address + 2 x length passes the start of the flash drives.
int m29ewSimpleWriteSingleRomBuffer(std::uint32_t address, const void* data, std::uint32_t length, char* message);
int m29ewSimpleWrite(std::uint32_t address, const void* data, std::uint32_t length, char* message);
// A copy of the 16-bit word at the even address (high byte first), valid until the calling
// thread's next read; nullptr when length exceeds 2.
const std::uint8_t* m29ewSimpleReadSingleRomBuffer(std::uint32_t address, std::uint32_t length);
std::uint32_t m29ewSimpleGetSize();
