// The user tools menu on the RS-485 port: the clock and the stored network settings, read only.
// It is left only through a restart.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "board/leds.h"
#include "board/serial.h"
#include "board/timers.h"
#include "board/watchdog.h"
#include "console/console_menus.h"
#include "ios/serial_dev.h"
#include "kernel/kernel.h"
#include "menus.h"

namespace console {
namespace {

// Holds its caller in a menu on the serial port when the address asks for it. showUserSerialMenu
// checks the address, sets up the port, marks the menu as running and stays in runUserMenu until
// the exit choice, after which it resets the board through the watchdog. When the address does not
// ask for the menu, or the port cannot be set up or opened, it returns at once with no reset and
// the running flag still false.
constexpr std::uint8_t kBaud38400 = 6;

// Atomic so that another task can ask userSerialMenuRunning while the menu occupies this one.
std::atomic<bool> g_running{false};

void showUserNetworkSetupMenu(MenuIo& io) {
    static const char* const lines[] = {" 1 - View NonVol network settings", nullptr};
    for (;;) {
        printMenu(io, kFrame50, "\n** NETWORK SETUP - Please select an option      **", lines,
                  "%d - Return to previous menu");
        const int choice = readChoice(io, 10);
        if (choice == 1) showNetworkSettings(io, true);
        if (choice == kExit) return;
    }
}

void showUserSetupMenu(MenuIo& io) {
    static const char* const lines[] = {" 1 - Network settings", nullptr};
    for (;;) {
        printMenu(io, kFrame50, "\n** SETUP - Please select an option              **", lines,
                  "%d - Return to main menu");
        const int choice = readChoice(io, 10);
        if (choice == 1) showUserNetworkSetupMenu(io);
        if (choice == kExit) return;
    }
}

// The port's input never ends for good (a terminal may come later): the menu waits for it.
int readUserChoice(MenuIo& io) {
    for (;;) {
        const std::optional<std::string> line = io.readLine(100);
        // A line that does not start with a number, an empty one included, counts as 0.
        if (line) return static_cast<int>(std::strtol(line->c_str(), nullptr, 10));
        // Waits a second before trying again, so that an input which keeps reporting its end does
        // not make this loop spin.
        taskDelay(sysClkRateGet());
    }
}

void userMonitorRealTimeClock(MenuIo& io) { scrollRealTimeClock(io, "\nPress return to stop scrolling\n"); }

void runUserMenu(MenuIo& io) {
    constexpr const char* kFrame69 = "\n*********************************************************************";
    static const char* const lines[] = {" 1 - Monitor real time clock (Press return to stop scrolling)",
                                        " 3 - Setup sub menu..", nullptr};
    for (;;) {
        io.write("\n");
        printMenu(io, kFrame69, "\n** USER TOOLS MENU - Please select an option and then press return **", lines,
                  "%d - Disable user debug and restart (EXIT)");
        switch (readUserChoice(io)) {
            case 1: userMonitorRealTimeClock(io); break;
            case 3: showUserSetupMenu(io); break;
            case kExit:
                io.write("Please disable user debug on the terminal unit\n");
                io.write("Then press return to restart\n");
                // The result is ignored: a line with any text, or the end of the input, lets the
                // restart go ahead.
                io.readLine(100);
                return;
            default: break;
        }
    }
}

}  // namespace
}  // namespace console

void showUserSerialMenu() {
    // Only the lowest bit matters: address 5 (binary 101) opens the menu, address 4 (binary 100)
    // returns here.
    if ((sysQuillmereGetKvnAddress() & 1u) == 0) return;
    if (getSerialFD() < 0 || sysSerialSetup(console::kBaud38400, 0, 0, 1) != 1) return;
    console::MenuIo io(SERIAL_DEVICE);
    if (!io.ok()) return;
    io.setOptions(ios::kOptTerminal);
    // Transmitter and receiver are enabled before the menu starts, because its first act is to
    // write to the port.
    fpgaUartTxEnable(1);
    fpgaUartRxEnable(1);
    std::printf("User menu on the RS-485 port: the address switch asks for it, so the application does not start\n");
    // Set only after every early return, so a true flag means that the menu really has the port.
    console::g_running.store(true);
    console::runUserMenu(io);
    console::g_running.store(false);
    // Reached only through the exit choice, the one way out of runUserMenu.
    sysQuillmereWatchdogResetNow();
}

bool userSerialMenuRunning() { return console::g_running.load(); }
