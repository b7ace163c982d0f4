#pragma once
// The USB printer class device: a printer on the host port is the character device "/usb2Prn/0",
// opened for each operation. Besides reads (the printer's replies) and writes it answers three
// control requests of the USB printer class.
#include <cstdint>

namespace ios {

inline constexpr const char* kUsbPrinterDevice = "/usb2Prn/0";

// I/O control: arg int*, the length of the IEEE 1284 device ID, its two-byte prefix included.
constexpr int kUsbPrnGet1284Length = 60;
// I/O control: arg std::uint8_t* of at least that length, the device ID with its big-endian
// two-byte length prefix.
constexpr int kUsbPrnGet1284Id = 61;
// I/O control: arg std::uint8_t*, the port status byte.
constexpr int kUsbPrnGetPortStatus = 62;

// Port status bit: the printer is out of paper.
constexpr std::uint8_t kUsbPrnPaperEmpty = 0x20;

}  // namespace ios
