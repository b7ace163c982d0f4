#pragma once
// Serial devices ("/tyCo/0"): a UART behind the I/O system. What the far end sends is handed to the
// device from any thread and delivered at interrupt level, one character at a time, to the receive
// hook and then to the input buffer; what the instrument writes goes to the far end at once, and
// the device counts it as still being sent for one character time (ten bits at the set baud) per
// byte on the kernel's clock, as a UART's transmit queue drains. Raw reads never block; in line
// mode a read waits for a whole line (or the end of the far end's input).
//
// The far end is a host terminal (a path such as a socat end, or a pseudo-terminal the device
// opens) or, in tests, a double on the manual clock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ios {

// The console line: standard input and output of the shell and the start-up menus.
constexpr const char* kConsoleDevice = "/tyCo/1";

// I/O control functions of serial devices (kFioNRead, in ios.h, gives the bytes waiting to be read).
constexpr int kFioFlush = 40;       // discards what waits to be read and to be sent
constexpr int kFioSetOptions = 41;  // arg: line-discipline options below; 0 is raw
constexpr int kFioBaudRate = 42;    // arg: bits per second
constexpr int kFioNWrite = 43;      // arg: int*, bytes still being sent
constexpr int kFioRxHook = 44;      // arg: SerialRxHook, called per received character; 0 removes it
constexpr int kSioHwOptsSet = 45;   // arg: SerialHwOptions, or-ed
constexpr int kFioAtEnd = 46;       // arg: int*, 1 once the far end's input has ended and all of it is read

// Line-discipline options of kFioSetOptions.
constexpr int kOptEcho = 0x01;      // received characters are sent back
constexpr int kOptCrMod = 0x02;     // CR in becomes a line end (an LF just after it is dropped); LF out is CR LF
constexpr int kOptTandem = 0x04;    // XON/XOFF (kept, no effect)
constexpr int kOptSevenBit = 0x08;  // bit 7 of received characters cleared
constexpr int kOptLine = 0x40;      // line mode: reads give whole lines, backspace edits
constexpr int kOptTerminal = 0x7F;  // every option

// Hardware options of kSioHwOptsSet.
constexpr int kSerialLocal = 0x1;
constexpr int kSerialEightBits = 0x2;  // else seven
constexpr int kSerialTwoStopBits = 0x4;
constexpr int kSerialParityEnable = 0x8;
constexpr int kSerialParityOdd = 0x10;

// Runs at interrupt level for each received character, before it is queued for reading.
using SerialRxHook = void (*)(unsigned char c);

struct SerialSettings {
    std::uint32_t baud = 9600;
    int hwOptions = kSerialLocal | kSerialEightBits;
    int options = 0;  // line discipline (a far end in its own line mode follows kOptLine)
};

// The far end of a serial device.
class SerialLine {
public:
    // A length of 0 tells that the far end's input has ended for good.
    using Receive = std::function<void(const char* bytes, std::size_t length)>;
    virtual ~SerialLine() = default;
    // Called once by the device: from then on the line hands what it receives to receive, from any
    // thread, until stop.
    virtual void start(Receive receive) = 0;
    // Receiving ends; afterwards receive is not called again.
    virtual void stop() = 0;
    virtual void transmit(const char* bytes, std::size_t length) = 0;
    virtual void configure(const SerialSettings& settings) = 0;
    // True when the far end echoes and translates line ends itself (a host terminal of the
    // console); the device then leaves both to it.
    virtual bool cooked() const { return false; }
};

// A host terminal at path, set raw; nullptr with errno when it cannot be opened.
std::shared_ptr<SerialLine> openHostTerminalLine(const std::string& path);
// A new pseudo-terminal whose far end (the path set in *farEnd, "/dev/pts/N") a host program opens;
// when link is not empty, a symbolic link of that name points at the far end for the line's life.
std::shared_ptr<SerialLine> openPseudoTerminalLine(const std::string& link, std::string* farEnd);
// The console line over the process's standard input and output. A terminal on standard input is
// in its own line mode while the device is, and single keys pass while it is not; it is put back
// as it was when the line stops and when the process exits. The end of standard input ends the
// line's input.
std::shared_ptr<SerialLine> openStandardIoLine();

// Installs the device name over line, with its first line-discipline options. -1 when the name is
// taken.
int serialDevCreate(const std::string& name, std::shared_ptr<SerialLine> line, int options = 0);
// Stops the far end's reception of every serial device (the instrument is stopping: no interrupt
// is raised from now on).
void serialDevStopAll();

}  // namespace ios
