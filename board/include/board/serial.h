#pragma once
// The RS-485 serial line ("/tyCo/0") as the Modbus RTU slave, its gateway and the ASCII input use
// it: a frame ends after 3.5 character times without a character, and the transmitter is held
// until 2.5 character times after the last byte has left, both on the board's Modbus timer.
#include <cstdint>

#include "kernel/kernel.h"

constexpr const char* SERIAL_DEVICE = "/tyCo/0";
// Baud codes of sysSerialSetup (the serial-port block offers 1 to 6).
constexpr std::uint8_t SERIAL_BAUD_CODES = 7;

// Opens and prepares the port (once; again after it was closed). 0, or -1 when it cannot be opened.
int sysSerialInit();
// Line settings by code: baud 0 300 .. 6 38400, stop bits 1 two else one, parity 1 odd, 2 even,
// else none, data bits 1 eight else seven. 1 when set; 0 for a baud code beyond the table or
// without a port (nothing changes).
int sysSerialSetup(std::uint8_t baud, std::uint8_t stopBits, std::uint8_t parity, std::uint8_t dataBits);
// True when a frame end was signalled within timeoutTicks system ticks (consumes the signal).
bool sysSerialRxPacketRecieved(int timeoutTicks);
// Reads what waits at the port. Answers the number of bytes that waited; at most capacity of them
// are stored in buffer, the rest are read and dropped.
std::uint16_t sysSerialGetRxPacket(std::uint8_t* buffer, std::uint16_t capacity);
// Sends a frame: receiver off, transmitter on, until the line is released.
void sysSerialSetTxPacket(std::uint16_t length, const std::uint8_t* buffer);
// The port's descriptor, -1 while it is not open.
int getSerialFD();
// The character time of the current baud, in microseconds.
std::uint32_t sysSerialCharacterTimeUs();

namespace board {

// True when a frame began (a character came after silence) within timeoutTicks system ticks
// (consumes the signal); firstByte gets that character, an RTU frame's address. What the frame's
// receiver must prepare can be done while the rest arrives.
bool serialFrameBegun(int timeoutTicks, std::uint8_t* firstByte);
// True from a frame's first character until its end is signalled.
bool serialFrameUnderWay();
// A semaphore the line also gives whenever it signals a frame's beginning or end (nullptr: none),
// so that its user can wait for the line beside other work.
void serialNotify(SEM_ID wake);

}  // namespace board
