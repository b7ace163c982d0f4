#pragma once
// The board's memory map as the rest of the system sees it: the battery-backed SRAM (boot line and
// the application's non-volatile window) and the fixed regions of the NOR flash.
//
// The SRAM window is host memory (callers carve and dereference it); flash addresses are bus
// addresses (std::uint32_t) that only the flash routines interpret.
#include <cstdint>

constexpr std::uint32_t SRAM_BOOT_LINE_SIZE = 256;
constexpr std::uint32_t FLASH_BOOT_BASE = 0xF8000000u;
constexpr std::uint32_t FLASH_BOOTROM_SIZE = 0x180000u;
constexpr std::uint32_t FLASH_MAC_ADDRESS = 0xF8000080u;
constexpr std::uint32_t FLASH_VERSION_AREA = 0xF8000100u;
constexpr std::uint32_t FLASH_RESERVED_BASE = 0xF8180000u;
constexpr std::uint32_t FLASH_RESERVED_SIZE = 0x100000u;
constexpr std::uint32_t FLASH_DRIVES_BASE = 0xF8280000u;

// Size of the SRAM fitted (2 or 4 MiB) as the first initialisation found it.
std::uint32_t bspSramSize();
// Copies exactly length bytes from SRAM offset into buffer (no terminator is added). -1 (nothing
// copied) when offset or length is negative or the range leaves the SRAM.
int sysNvRamGet(char* buffer, int length, int offset);
int sysNvRamSet(const char* buffer, int length, int offset);
// Saves the kernel's boot line into SRAM offset 0 (called once the kernel has booted).
void sysUsrBootSucceeded();
// Invalidates the saved boot line (one NUL at offset 0).
void sysUsrBootLineInit();
// The kernel's boot-line text saved by sysUsrBootSucceeded.
void sysBootLineSet(const char* text);
const char* sysBootLineGet();

// The application's non-volatile window: SRAM + 256, (size - 256) rounded down to 8 bytes.
std::uint8_t* nvRamGetStartAddress();
// Puts every write of the battery-backed RAM and the flash made so far, and the clock chip's
// setting, on the host's disk; what an acknowledgement promises must have passed here. False when
// the disk refused.
bool sysMemoriesSync();
// The instrument's storage on the host's disk is full, as the last sysMemoriesSync found it: the
// disk refused the memories' writes, or has less room left than the instrument's own files need.
// Each change is said on the console with its reason.
bool sysStorageFull();
// Whether the host's disk takes bytes more of the user's files (an upload) and keeps the room the
// instrument's own files need: uploads stop there, before the storage is full.
bool sysStorageTakes(std::uint64_t bytes);
// What the start could not trust of the memories' journal, in a sentence (the writes it held are
// lost, and the start said so on the console); "" when nothing.
const char* sysMemoriesJournalLoss();
std::uint32_t nvRamGetSize();

std::uint32_t reservedFlashGetStartAddress();
std::uint32_t reservedFlashGetSize();
std::uint32_t bspGetFlashBootBaseAddress();
