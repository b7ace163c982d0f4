#pragma once
// Brings the board up for the quillmere binary: builds the simulated board on the state directory
// (board.toml, sram.bin, nor.bin, rtc.toml, startup/, system/, usb0/), mounts /startup, /system and
// /usb0, runs the board's start-up with its self-test codes, and installs SIGUSR1 as the
// power-fail input. The kernel clock must already run.
#include <cstdint>
#include <functional>
#include <string>

#include "board/spi_scheduler.h"
#include "board/spi_sender.h"

// Writes bytes at an offset of a flash drive's region of a new NOR image, as the factory's
// programmer does (the region is erased; no bus timing).
using FlashRegionProgram = std::function<void(std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length)>;

struct BoardStartupOptions {
    std::string stateDir = "state";
    bool printLedChanges = true;
    // The backplane scheduler's set-up (called with 128) and power-down; a test may leave them out.
    void (*spiSchedulerInit)(int slots) = sysQuillmereSpiMessageSchedulerInit;
    void (*backplanePowerDown)() = sysQuillmereQ5810SpiMessageSenderPowerDown;
    bool powerFailSignal = true;  // the binary's signals: SIGUSR1 power failure, SIGUSR2 refit modules
    // Called once board.toml and the memory files of the state directory are accepted, before
    // the board's self-test.
    void (*stateAccepted)(const std::string& stateDir) = nullptr;
    // The application's start hook (spawns its main task); ERROR fails the start-up.
    int (*appInit)() = nullptr;
    // The factory's formatting of the history drive's region, called when the state directory's
    // NOR image is new, with the region's size and its erase block size. None leaves it erased.
    void (*formatNewHistoryRegion)(std::uint32_t regionBytes, std::uint32_t blockBytes,
                                   const FlashRegionProgram& program) = nullptr;
    // Whether the history file system can use a region of this size: a chip on which the history
    // drive's region is too small for it is refused in board.toml. None accepts every chip.
    bool (*historyRegionHoldsDrive)(std::uint32_t regionBytes, std::uint32_t blockBytes) = nullptr;
    // The console line ("/tyCo/1"), installed in full terminal mode; none leaves the board without.
    bool consoleOnStandardIo = false;
    // Asked while the memories are put back from their journal: true ends the start there (-1),
    // the state directory as it was. None never stops it.
    bool (*stopRequested)() = nullptr;
};

// The board's start-up as the kernel's root task runs it: the second hardware stage with its
// self-test codes, then the flash drives, storm protection, the boot line, the application's start
// hook and the battery. 0, or -1 with a message when the state directory cannot be used or the
// application could not be started.
int boardStart(const BoardStartupOptions& options, std::string* error);
// Syncs the memory images and the clock chip and takes the simulated board down. The tasks must
// have ended (kernel::clockShutdown) first, so none of them works on a board that is going away.
void boardStop();
// True once the processor has halted and stays so (watchdog policy "log").
bool boardHalted();
// The process is stopping: lets a halted processor go, so that the tasks and interrupt routines it
// holds up can end, and keeps the watchdogs those tasks no longer serve from restarting the board.
void boardBeginStop();
// A port moved by board.toml's [ports] table ("modbus", "http", ...), else the default.
int boardPortOverride(const char* service, int defaultPort);
// The host interface board.toml's [ethernet] host_interface names for raw frames, "" when none.
const char* boardHostInterface();
// board.toml's [ethernet] dnssd: whether start-up begins DNS-SD advertisement (false by default).
bool boardDnssdEnabled();
// A setting of board.toml's [autoinstall] table ("host", "address", "user", "password"), or its
// default; "" for another key or without a board.
std::string boardAutoInstallSetting(const char* key);
// The IPv4 address (first octet in the most significant byte) of the host interface board.toml's
// [ethernet] host_interface names, or 127.0.0.1 when it names none; 0 when that interface has no
// IPv4 address.
std::uint32_t boardHostInterfaceAddress();
