#pragma once
// The NOR flash chip's command interface (M29EW family, 16-bit bus), shared by the board's flash
// driver and the simulated chip. Word addresses are byte offsets from the chip base divided by 2;
// the unlock and query addresses are decoded from the low 11 word-address bits only.
#include <cstdint>

#include "hw/regs/reg.h"

namespace hw::regs::nor {

constexpr std::uint32_t kChipBase = 0xF8000000u;
constexpr std::uint32_t kSectorSize = 0x20000u;  // 128 KiB erase block

// The chip's 16-bit words on the bus, by word address, up to the largest chip.
struct Chip {
    static constexpr Window<Chip> kWindow = Window<Chip>::at(kChipBase);
    static constexpr std::uint32_t kLargestChip = 0x08000000u;  // 128 MiB
    static constexpr RegArray<2, Chip> kWords{0, 2, kLargestChip / 2};
};

// Command addresses (word address, low 11 bits).
constexpr std::uint32_t kUnlock1Word = 0x555;
constexpr std::uint32_t kUnlock2Word = 0x2AA;
constexpr std::uint32_t kCfiQueryWord = 0x55;
constexpr std::uint32_t kUnlockAddressMask = 0x7FF;

// Command data.
constexpr std::uint16_t kUnlock1Data = 0xAA;
constexpr std::uint16_t kUnlock2Data = 0x55;
constexpr std::uint16_t kReadReset = 0xF0;
constexpr std::uint16_t kCfiQuery = 0x98;
constexpr std::uint16_t kAutoselect = 0x90;
constexpr std::uint16_t kWordProgram = 0xA0;
constexpr std::uint16_t kWriteToBuffer = 0x25;
constexpr std::uint16_t kBufferConfirm = 0x29;
constexpr std::uint16_t kEraseSetup = 0x80;
constexpr std::uint16_t kSectorErase = 0x30;
constexpr std::uint16_t kEraseSuspend = 0xB0;
constexpr std::uint16_t kEraseResume = 0x30;

// Status bits read while the chip runs an embedded operation.
constexpr std::uint16_t kDq7DataPolling = 0x80;
constexpr std::uint16_t kDq6Toggle = 0x40;
constexpr std::uint16_t kDq5Error = 0x20;
constexpr std::uint16_t kDq3EraseTimer = 0x08;
constexpr std::uint16_t kDq2SuspendToggle = 0x04;
constexpr std::uint16_t kDq1BufferAbort = 0x02;

// Autoselect words (word address, low 8 bits).
constexpr std::uint32_t kIdManufacturerWord = 0x00;
constexpr std::uint32_t kIdDevice1Word = 0x01;
constexpr std::uint32_t kIdDevice2Word = 0x0E;
constexpr std::uint32_t kIdDevice3Word = 0x0F;
constexpr std::uint16_t kDeviceId1 = 0x227E;
constexpr std::uint16_t kDeviceId3 = 0x2201;
constexpr std::uint16_t kDeviceId2_32MiB = 0x2222;
constexpr std::uint16_t kDeviceId2_64MiB = 0x2223;
constexpr std::uint16_t kDeviceId2_128MiB = 0x2228;
constexpr std::uint16_t kDeviceId2_128MiBAlt = 0x2240;
constexpr std::uint16_t kManufacturerNumonyx = 0x89;
constexpr std::uint16_t kManufacturerSpansion = 0x01;
constexpr std::uint16_t kManufacturerMacronix = 0xC2;

// CFI query words (word address, low 8 bits): "QRY", device size 2^n bytes, write buffer 2^n bytes.
constexpr std::uint32_t kCfiQWord = 0x10;
constexpr std::uint32_t kCfiRWord = 0x11;
constexpr std::uint32_t kCfiYWord = 0x12;
constexpr std::uint32_t kCfiDeviceSizeWord = 0x27;
constexpr std::uint32_t kCfiWriteBufferWord = 0x2A;

}  // namespace hw::regs::nor
