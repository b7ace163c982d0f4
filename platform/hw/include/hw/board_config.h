#pragma once
// The simulated board's description, kept as board.toml in the state directory. A fresh directory
// gets a default file with a unique, locally administered MAC address of its own.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/sim_modules.h"

namespace hw {

enum class WatchdogPolicy {
    Reset,    // an expired watchdog restarts the board (process exit 75)
    LogOnly,  // debugging: the expiry is reported and the board carries on
};

// A write equal to request makes reply readable.
struct PrinterReply {
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;
};

// [printer]: the USB printer on the host port.
struct PrinterConfig {
    std::string deviceId;  // the IEEE 1284 device ID text, without its length prefix
    std::string output;    // a file or FIFO of the state directory that receives what is printed
    bool paperEmpty = false;
    std::vector<PrinterReply> replies;
};

// The NOR flash chips the board may carry, in bytes.
inline constexpr std::uint32_t kNorSizes[] = {32u << 20, 64u << 20, 128u << 20};

struct BoardConfig {
    std::uint32_t sramSize = 4u << 20;   // 2 or 4 MiB
    std::uint32_t norSize = 128u << 20;  // one of kNorSizes
    std::uint32_t norSizeLine = 0;       // the line of board.toml that sets it, 0 for the default
    std::uint8_t spmf = 5;               // reset configuration: bus 165 MHz
    std::uint8_t corePll = 4;
    std::uint8_t boardVersion = 0;        // 0..15, read through the strap pins
    std::uint8_t addressSwitch = 0xFF;    // switch byte (the network address is its complement)
    std::array<std::uint8_t, 6> mac{};    // installed into the boot region when that holds none
    bool blankMac = false;                // leave the boot region's MAC erased (auto-install)
    std::string bootromVersion = "1.00";  // text after the boot ROM's version marker
    bool batteryGood = true;              // battery test circuit result under load
    bool rtcBatteryRemoved = false;       // the clock chip lost its supply: oscillator-stopped
    bool psu1Failed = false;
    bool psu2Failed = false;
    std::uint16_t partnerLines = 0;  // partner word B as the FPGA shows it
    bool aCsp = false;               // A_CSP input of the local word
    bool usbStickPresent = true;     // keeps the usb0/ folder present at start
    bool usbOvercurrent = false;
    std::uint32_t usbSizeMb = 1024;  // the stick's capacity (usb0/ is a volume of that size)
    WatchdogPolicy watchdogPolicy = WatchdogPolicy::Reset;
    std::uint32_t fpgaWatchdogTimeoutMs = 1000;
    std::map<std::string, int> ports;  // port overrides by service name ("modbus" = 1502...)
    // [ports] serial = "/dev/pts/N": the host terminal of the RS-485 port; "" a pseudo-terminal of its own.
    std::string serialPath;
    // [ethernet]: the host interface the fieldbus binds and the Ethernet port reads; "" loopback.
    std::string hostInterface;
    bool dnssd = false;  // [ethernet]: DNS-SD advertisement starts after "INIT COMPLETE"
    // [autoinstall]: the install host ("a.b.c.d" or "a.b.c.d:port"), the instrument's temporary
    // address beside it, and the FTP identity used there.
    std::map<std::string, std::string> autoInstall{
        {"host", "192.168.213.1"}, {"address", "192.168.213.2"}, {"user", "anonymous"}, {"password", "mulk"}};
    int backplaneSize = 16;                  // module slots of the backplane: 0 (none), 2, 4 ... 16
    std::array<ModuleConfig, 16> modules{};  // [slot_N] sections: the module fitted in slot N
    std::optional<PrinterConfig> printer;    // [printer]: none when the section is absent
};

// Reads dir/board.toml, creating it with defaults (and a fresh random MAC) when missing; the new
// file keeps the standard ports only when this process may open ports below 1024. An existing file
// is never rewritten.
// nullopt with a message in *error when the file cannot be read, parsed or written, or holds a
// value out of range.
std::optional<BoardConfig> loadOrCreateBoardConfig(const std::string& stateDir, std::string* error);

// Parses board.toml text (no file access); used by the loader and by tests. Unknown sections and
// keys, values of the wrong type or range, and a missing or unusable MAC address are refused with
// a message naming the file, the line and the key.
std::optional<BoardConfig> parseBoardConfig(const std::string& text, std::string* error,
                                            const std::string& file = "board.toml");

// The text of a new board.toml. Without lowPorts, [ports] moves every standard port below 1024 above
// it (502 to 1502, ...), so that an instrument started by an ordinary user answers at once.
std::string newBoardText(const std::array<std::uint8_t, 6>& mac, bool lowPorts);

// A random locally administered unicast address (02:xx:xx:xx:xx:xx style).
std::array<std::uint8_t, 6> randomLocalMac();

std::string formatMac(const std::array<std::uint8_t, 6>& mac);

}  // namespace hw
