// The board's start-up on this host: the simulated board, the I/O devices of the state
// directory, and the drivers' second-stage initialisation in the board's fixed order.
#include "board/board_startup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/ethernet_rx.h"
#include "board/flash_drives.h"
#include "board/fpga_int.h"
#include "board/hw_init.h"
#include "board/identity.h"
#include "board/leds.h"
#include "board/memory_map.h"
#include "board/phy.h"
#include "board/redundancy.h"
#include "board/rtc.h"
#include "board/serial.h"
#include "board/storm.h"
#include "board/ticks.h"
#include "board/timers.h"
#include "board/watchdog.h"
#include "board_log.h"
#include "hw/sim_board.h"
#include "hw/sim_printer.h"
#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "ios/usb_printer.h"
#include "kernel/clock.h"
#include "kernel/task_table.h"
#include "net/destination.h"
#include "net/end_device.h"
#include "net/ipdhcpc.h"

namespace {

bool g_secondStageDone = false;

void millisecondTick() { sysMillisecondCounter(); }

void sysHwInit2(const BoardStartupOptions& options) {
    if (g_secondStageDone) return;
    sysQuillmerePostMessage(POST_QUICC, 1, "QUICC");
    sysQuillmerePostMessage(POST_PCI, 1, "PCI");
    sysQuillmerePostMessage(POST_PCI_AUTO_CONFIG, 1, "PCI AUTO CONFIG");
    sysQuillmereTimerPoolInit();
    sysQuillmereLedsInit(task_table::kLeds.priority, 1000);
    sysQuillmerePostMessage(POST_SERIAL, 1, "SERIAL");
    sysFpgaIntInit();
    sysQuillmerePostMessage(POST_RTC, 1, "RTC");
    sysRtcInit();
    if (sysQuillmereFpgaRTCPtiInit(kernel::boardTickRate()) != 0) sysQuillmerePostMessage(POST_RTC, 0, "RTC");
    sysQuillmerePostMessage(POST_PTI, 1, "PTI");
    sysQuillmerePtiInit(kernel::boardTickRate());
    if (sysQuillmerePtiHookAdd(millisecondTick) != 0) sysQuillmerePostMessage(POST_PTI, 0, "PTI");
    sysQuillmereRedundantInit();
    if (options.spiSchedulerInit != nullptr) options.spiSchedulerInit(128);
    sysQuillmereKvnAddressInit();
    sysQuillmerePfiPowerDownRoutineSet(options.backplanePowerDown);
    sysQuillmerePfiInit();
    sysQuillmereGetBootromVersionInit();
    if (sysQuillmereWatchdogInit() != 0) sysQuillmerePostMessage(POST_WATCHDOG, 0, "WATCHDOG");
    g_secondStageDone = true;
    sysQuillmerePostMessage(POST_HW_INIT2_COMPLETE, 1, "COMPLETED sysHwInit2()");
}

// The RS-485 port: the host terminal board.toml names, else a pseudo-terminal whose far end is
// linked as tyCo0 in the state directory. Without it the instrument runs with no serial port.
// The kernel loads the controller's driver with the station address the board hands it.
void loadEthernetDriver() {
    std::uint8_t station[6] = {};
    sysNetMacNVRamAddrGet("motetsec", 0, station, sizeof station);
    net::endLoad("motetsec", 0, station, sizeof station);
}

void installSerialPort(const std::string& stateDir) {
    const std::string& path = hw::boardConfig().serialPath;
    std::string farEnd;
    const std::shared_ptr<ios::SerialLine> line =
        path.empty() ? ios::openPseudoTerminalLine(stateDir + "/tyCo0", &farEnd) : ios::openHostTerminalLine(path);
    if (!line || ios::serialDevCreate(SERIAL_DEVICE, line) != 0) {
        board::log("serial port: %s cannot be opened\n", path.empty() ? "no pseudo-terminal" : path.c_str());
        return;
    }
    if (path.empty()) {
        board::log("serial port: %s (the RS-485 port, linked as %s/tyCo0)\n", farEnd.c_str(), stateDir.c_str());
    } else {
        board::log("serial port: %s (the RS-485 port)\n", path.c_str());
    }
}

// The console: the process's standard input and output.
void installConsole() {
    if (ios::serialDevCreate(ios::kConsoleDevice, ios::openStandardIoLine(), ios::kOptTerminal) != 0) {
        board::log("console: %s cannot be installed\n", ios::kConsoleDevice);
    }
}

// The bytes of the history drive's region that a chip of this size holds.
std::uint32_t historyRegionBytes(std::uint32_t chipBytes) {
    const FlashLayout region = *bspGetFlashLayout(kHistoryDrive);
    const std::uint64_t chipEnd = std::uint64_t{hw::NorFlash::kBase} + chipBytes;
    if (region.start >= chipEnd) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(region.size, chipEnd - region.start));
}

// The history drive's region of a new image, as far as the chip reaches, handed to the formatter.
void formatNewHistoryRegion(std::uint32_t chipBytes, const hw::NorImageProgram& program,
                            const BoardStartupOptions& options) {
    const std::uint32_t bytes = historyRegionBytes(chipBytes);
    if (options.formatNewHistoryRegion == nullptr || bytes == 0) return;
    const std::uint32_t start = bspGetFlashLayout(kHistoryDrive)->start;
    options.formatNewHistoryRegion(bytes, hw::NorFlash::kSectorSize,
                                   [&program, start](std::uint32_t offset, const std::uint8_t* data,
                                                     std::uint32_t length) { program(start + offset, data, length); });
}

// Why a chip of this size is refused: its history drive region holds too few erase blocks. Names
// the chips that would do.
std::string norSizeRefusal(std::uint32_t chipBytes, const BoardStartupOptions& options) {
    const auto holds = [&options](std::uint32_t chip) {
        return options.historyRegionHoldsDrive(historyRegionBytes(chip), hw::NorFlash::kSectorSize);
    };
    if (options.historyRegionHoldsDrive == nullptr || holds(chipBytes)) return "";
    std::vector<std::string> usable;
    for (std::uint32_t chip : hw::kNorSizes) {
        if (holds(chip)) usable.push_back(std::to_string(chip));
    }
    std::string sizes;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        sizes += (i == 0 ? "" : i + 1 == usable.size() ? " or " : ", ") + usable[i];
    }
    return std::to_string(chipBytes) + " leaves the history drive " +
           std::to_string(historyRegionBytes(chipBytes) / hw::NorFlash::kSectorSize) +
           " erase blocks, too few for its file system: use " + sizes;
}

// The port receives what arrives at the host interface board.toml names. Without it the storm
// filter sees no frame, which the console says once.
void attachEthernetWire() {
    std::string why;
    if (!hw::ethernetWireAttach(hw::boardConfig().hostInterface, &why)) {
        board::log("broadcast storm protection is off: %s\n", why.c_str());
    }
}

// The IPv4 address and netmask of the host interface board.toml names; zeros when it names none or
// the interface has no IPv4 address.
std::pair<std::uint32_t, std::uint32_t> hostInterfaceNetwork() {
    const std::string& name = hw::boardConfig().hostInterface;
    ifaddrs* list = nullptr;
    if (name.empty() || getifaddrs(&list) != 0) return {0, 0};
    std::pair<std::uint32_t, std::uint32_t> network{0, 0};
    for (const ifaddrs* i = list; i != nullptr && network.first == 0; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_netmask != nullptr && i->ifa_addr->sa_family == AF_INET &&
            name == i->ifa_name) {
            network = {ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                       ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)};
        }
    }
    freeifaddrs(list);
    return network;
}

}  // namespace

int boardStart(const BoardStartupOptions& options, std::string* error) {
    hw::SimOptions sim;
    sim.stateDir = options.stateDir;
    sim.printLedChanges = options.printLedChanges;
    sim.programNewNor = [&options](std::uint32_t chipBytes, const hw::NorImageProgram& program) {
        formatNewHistoryRegion(chipBytes, program, options);
    };
    sim.norSizeRefusal = [&options](std::uint32_t chipBytes) { return norSizeRefusal(chipBytes, options); };
    sim.beforeRestart = ios::serialDevStopAll;
    if (options.stopRequested != nullptr) sim.stopRequested = options.stopRequested;
    if (!hw::simBoardCreate(sim, error)) return -1;
    if (!hw::memoryJournalLoss().empty()) {
        board::log("memories: %s\n", hw::memoryJournalLoss().c_str());
    }
    if (!hw::memoryStorage().reserved) {
        board::log(
            "memories: the host's disk has no room to reserve the memory files: their writes may be refused "
            "when it fills\n");
    }
    // Besides loopback, only the host interface's network is ever sent to.
    const auto [address, mask] = hostInterfaceNetwork();
    net::setHostNetwork(address, mask);
    net::dhcpSetHostInterface(hw::boardConfig().hostInterface.c_str());
    if (options.stateAccepted != nullptr) options.stateAccepted(options.stateDir);
    ios::iosReset();
    // The stick is a volume of its configured size: full is full, whatever the host disk holds.
    if (ios::iosMountStateDir(options.stateDir) != 0 ||
        ios::iosMountFolder("/usb0", options.stateDir + "/usb0", std::uint64_t{hw::boardConfig().usbSizeMb} << 20) !=
            0) {
        *error = "cannot install the devices of " + options.stateDir;
        return -1;
    }
    installSerialPort(options.stateDir);
    if (hw::boardConfig().printer && !hw::installSimPrinter(hw::boardConfig(), options.stateDir)) {
        board::log("printer: %s cannot be installed\n", ios::kUsbPrinterDevice);
    }
    if (options.consoleOnStandardIo) installConsole();
    sysHwInit();
    sysHwInit2(options);
    // The controller's device connection: the PHY is found and started (self-test code 47).
    if (sysQuillmerePhyAttach() != 0) board::log("no Ethernet PHY answers\n");
    loadEthernetDriver();
    // What the kernel's root task does around the application's start, in its order.
    sysQuillmerePostNowMultithreaded();
    bspVelkMountTffsDrives();
    if (sysQuillmereEthernetRxInit() != 0) board::log("Ethernet receive path not started\n");
    if (sysQuillmereEtherRateLimitProtectionInit("motetsec", 0, 75, 10, 10, 600) != 0) {
        board::log("storm protection not installed\n");
    }
    attachEthernetWire();
    sysUsrBootSucceeded();
    if (options.appInit != nullptr && options.appInit() == ERROR) {
        *error = "cannot start the application";
        return -1;
    }
    sysQuillmereBatteryInit(task_table::kBattery.priority, 15);
    if (options.powerFailSignal) {
        hw::installPowerFailSignal();
        hw::installRefitSignal();
    }
    return 0;
}

void boardStop() {
    sysQuillmereLedTaskExit();
    hw::syncImages();
    hw::simBoardDestroy();
    ios::iosReset();
}

bool boardHalted() { return hw::processorHalted(); }
void boardBeginStop() {
    ios::serialDevStopAll();  // nothing received from now on raises an interrupt
    hw::beginStop();
}

int boardPortOverride(const char* service, int defaultPort) {
    if (service == nullptr || !hw::simBoardActive()) return defaultPort;
    const auto& ports = hw::boardConfig().ports;
    const auto it = ports.find(service);
    return it != ports.end() ? it->second : defaultPort;
}

bool boardDnssdEnabled() { return hw::simBoardActive() && hw::boardConfig().dnssd; }

const char* boardHostInterface() { return hw::simBoardActive() ? hw::boardConfig().hostInterface.c_str() : ""; }

std::string boardAutoInstallSetting(const char* key) {
    if (key == nullptr || !hw::simBoardActive()) return "";
    const auto& settings = hw::boardConfig().autoInstall;
    const auto it = settings.find(key);
    return it != settings.end() ? it->second : "";
}

std::uint32_t boardHostInterfaceAddress() {
    constexpr std::uint32_t kLoopback = 0x7F000001;
    if (!hw::simBoardActive() || hw::boardConfig().hostInterface.empty()) return kLoopback;
    return hostInterfaceNetwork().first;
}

void boardStartupResetForTest() { g_secondStageDone = false; }
