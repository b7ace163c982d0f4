#pragma once
// The board's identity: MAC address, boot ROM version, board version, USB port state; and the two
// maintenance operations that rewrite the boot flash.
#include <cstdint>

// The 6 MAC bytes of the boot flash (a cached copy, refreshed after a MAC write).
const std::uint8_t* sysQuillmereGetMACAddress();
// The Ethernet driver's MAC query: the boot flash's address when its first word is neither 0 nor
// all ones, otherwise this board's own locally administered address. Always 0.
int sysNetMacNVRamAddrGet(const char* device, int unit, std::uint8_t* buffer, int length);
// Programs the MAC address into erased boot flash and invalidates the saved boot line; -1 (nothing
// written) when those bytes are not erased, and when the programmed bytes do not read back.
int sysWriteMACAddress(const std::uint8_t mac[6]);
// Replaces the boot ROM from a file (an I/O-system path). The file is read in full first and must
// hold 1 byte .. 1.5 MiB, else nothing is erased; the MAC is patched in unless all six bytes are 0;
// the programmed region is read back and compared. 0 or -1.
int sysWriteBootrom(const char* path, const std::uint8_t* mac);

void sysQuillmereGetBootromVersionInit();
const char* sysQuillmereGetBootromVersion();
std::uint8_t sysQuillmereGetBoardVersion();
int sysQuillmereUsbDeviceInserted();
int sysQuillmereUsbInOvercurrent();
const char* sysQuillmereGetDeviceName();
