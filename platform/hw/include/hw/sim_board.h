#pragma once
// The simulated board: builds every simulated device on a state directory, maps them on the bus
// and offers the inputs a user or a test drives (power fail, partner lines, battery, switches...).
//
// Files of the state directory: board.toml, sram.bin, nor.bin, rtc.toml, startup/, system/, usb0/.
// The kernel clock must be started before simBoardCreate and shut down after simBoardDestroy.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "hw/board_config.h"
#include "hw/memories.h"

namespace hw {

struct SimOptions {
    std::string stateDir;
    // Host calendar time in seconds since 1970 (UTC), read once when the clock chip starts; empty
    // means the host's own clock. Tests give a fixed value.
    std::function<std::int64_t()> hostSeconds;
    bool printLedChanges = false;  // the binary shows LED changes on the console
    // What the factory programs into a new NOR image beyond the boot region: called once, when
    // nor.bin is created, with the chip's size.
    NorImageFill programNewNor;
    // Why the instrument cannot work with a NOR chip of this size, or empty: board.toml's
    // memory.nor_size is then refused with that reason, before any memory file exists.
    std::function<std::string(std::uint32_t norSize)> norSizeRefusal;
    // What the default restart does before it ends the process, as a stop would: the serial lines'
    // reception ends (their reader threads joined, the terminal put back as it was).
    std::function<void()> beforeRestart;
    // Test mode: writes of the memories not yet synced stay in the process, so a kill loses them
    // as a host power loss would (also QM_TEST_DROP_UNSYNCED=1 in the environment).
    bool dropUnsyncedMemoryWrites = false;
    // The memory files get their whole space on the host's disk when they are made (the
    // instrument). Tests that make and copy many state directories leave them sparse.
    bool reserveMemoryFiles = true;
    // Asked while the memories are put back from their journal: true (the process is to stop)
    // ends the board's creation there, the state directory as it was.
    std::function<bool()> stopRequested;
};

bool simBoardCreate(const SimOptions& options, std::string* error);
// Saves the clock chip, syncs the images and removes every device. Safe when none was created.
void simBoardDestroy();
bool simBoardActive();

const BoardConfig& boardConfig();
const std::string& boardStateDir();
Sram& boardSram();
// The NOR image's cells (direct reads and fault injection) and the chip on the bus in front of them.
NorFlash& boardNor();
class NorChip;
NorChip& boardNorChip();
// The Ethernet PHY, at this address on the first controller's MII management bus.
constexpr int kPhyAddress = 1;
class SimPhy;
SimPhy& boardPhy();
// The Ethernet port. Wire side (any thread): a received frame enters the controller's receive ring
// and raises its receive interrupt; false when it was lost (too long, or the ring full). Driver
// side: the oldest frame into buffer, its length or 0; and the frames lost so far.
bool ethernetDeliver(const std::uint8_t* frame, std::size_t length);
std::size_t ethernetTakeFrame(std::uint8_t* buffer, std::size_t capacity);
std::uint64_t ethernetOverruns();
// Wires the port to a host interface: from now on every frame that arrives there (not those the
// host sends out of it) is delivered to the port, until the tasks end. False with the reason when no
// packet socket opens there (no such interface, or no right to raw frames).
bool ethernetWireAttach(const std::string& interface, std::string* why);
// The processor core's registers that are not on the bus (hw/regs/e300.h): special-purpose
// registers by number (0 until written) and the machine state register.
std::uint32_t coreSprRead(int spr);
void coreSprWrite(int spr, std::uint32_t value);
std::uint32_t coreMsrRead();
void coreMsrWrite(std::uint32_t value);
// A word of a user-programmable machine's array (machine 0 UPM A, 1 UPM B; index 0..63).
std::uint32_t upmWord(int machine, int index);
// Writes the memory images and the clock chip's state to their files.
void syncImages();
// A checkpoint of the memories alone: the memory files written and synced, the journal emptied.
// False when a step failed (the journal then still holds everything).
bool checkpointMemories();
// Puts every write of the memories made so far, and a changed clock chip setting, on the host's
// disk: after it a host power loss keeps them. Cheap when nothing changed. False when the disk
// refused.
bool syncMemories();
// The room the instrument wants left on the disk of its state directory for its own files.
inline constexpr std::uint64_t kStorageRoomBytes = 1u << 20;
// The instrument's storage on the host's disk, as the last syncMemories found it.
struct MemoryStorage {
    // The disk refused the memories' last sync, or it has less room left than kStorageRoomBytes.
    bool full = false;
    std::string refusal;   // why the memories' last sync or checkpoint failed; empty when it did not
    bool noRoom = false;   // that failure was the disk's want of room (not an I/O error)
    bool reserved = true;  // the memory files have all their space on the disk
};
MemoryStorage memoryStorage();
// Whether the disk of the state directory takes bytes more of the user's own files (uploads) and
// still keeps kStorageRoomBytes for the instrument's; true when no board runs or the room cannot
// be asked.
bool stateDiskTakes(std::uint64_t bytes);
// What the start could not trust of the memories' journal (the writes it held are lost), in a
// sentence; empty when nothing. Kept for the board's life.
const std::string& memoryJournalLoss();
struct MemoryCounts {
    std::uint64_t writes = 0;  // journal records appended (writes joining the one before count too)
    std::uint64_t syncs = 0;   // syncs that put something on the disk
    std::uint64_t bytesSynced = 0;
    std::uint64_t checkpoints = 0;
};
MemoryCounts memoryCounts();
// Tests: a host power loss now. Of the memory writes since the last sync only those in the pages
// keepPage keeps reach the disk (see MemoryJournal::loseUnsynced); the board must then be
// abandoned without syncing (simBoardDestroy) and started again.
std::uint32_t loseUnsyncedMemoryWrites(const std::function<bool(std::uint32_t page)>& keepPage);

// ---- Inputs -----------------------------------------------------------------------------------
// Supply failure: raises the power-fail interrupt (once it is unmasked). From any thread.
void inputPowerFail();
// The same, async-signal-safe (only sets a flag that the board polls 64 times a second).
void inputPowerFailFromSignal();
void setPartnerLines(std::uint16_t lines);
// The partner raises B_REL_IO: latches FPGA interrupt source 2.
void partnerReleasesIo();
void setBatteryGood(bool good);
void setPsuFailed(int supply, bool failed);  // supply 1 or 2
void setAddressSwitch(std::uint8_t value);
void setUsbOvercurrent(bool active);
// Backplane SPI engine events (FPGA sources 1 and 3) and the spare source 4.
void spiTransferDone();
void spiError(std::uint16_t errorBits);  // bits within 0x7C00
void spareInterrupt();
// The backplane engine never reports its sizing done (a broken FPGA).
void setSpiSizingStalls(bool stalls);
// Transfers the backplane engine has run so far.
std::uint32_t spiTransfers();
// The backplane and its modules (test inputs: switch pattern, present line, module signals).
class SimBackplane;
SimBackplane& boardBackplane();
// One FPGA RTC tick event (source 0), as the divided clock would raise it.
void fpgaTickPulse();
// The FPGA watchdog fires with these reason bits (0x10 IOC removed, 0x08 FPGA, 0x20 time-out...).
void fpgaWatchdogExpire(std::uint8_t reason);
// Clock chip faults: no acknowledge on the bus; a brief oscillator stop, which the chip records.
void setRtcNack(bool nack);
void stopRtcOscillator();

// ---- Observation ------------------------------------------------------------------------------
// LED levels as lit now (bit i = LED i).
std::uint16_t ledLevels();
// The logical LED picture the driver last reported (state word and flash mask, LED bit map).
struct LedPicture {
    std::uint16_t state;
    std::uint16_t flash;
};
LedPicture ledPicture();
// Driver side: reports the logical LED picture (printed when it changed and printing is on).
void ledAnnounce(std::uint16_t stateWord, std::uint16_t flashMask);
std::uint8_t fpgaControlOutputs();  // relay, battery load, serial enables
std::uint16_t redundancyOwnLines();
std::uint32_t fpgaTickCount();  // FPGA RTC ticks raised so far
bool rtc32kHzRunning();

// ---- Console ----------------------------------------------------------------------------------
enum class ConsoleChannel { Polled, Buffered };
using ConsoleSink = std::function<void(ConsoleChannel, const std::string&)>;
// Tests capture the console; an empty sink restores stdout.
void setConsoleSink(ConsoleSink sink);
void consoleWrite(ConsoleChannel channel, const std::string& text);

// ---- Reset and halt ---------------------------------------------------------------------------
enum class ResetCause { Requested, ProcessorWatchdog, Halt, PowerFail };
using ResetHandler = std::function<void(ResetCause)>;
// Tests inject a handler; an empty one restores the default, which syncs the images, runs the
// board's beforeRestart and ends the process with exit code 75.
void setResetHandler(ResetHandler handler);
// The board restarts: runs once per board (later calls return at once). Syncs the images, then the
// handler. With the default handler it does not return. Once the process is stopping (beginStop)
// it does nothing.
void boardReset(ResetCause cause);
bool boardResetDone();
using HaltHandler = std::function<void()>;
void setHaltHandler(HaltHandler handler);
// The processor stops (a failed self-test step, a hookless watchdog or power-fail spin). By default
// the processor watchdog then restarts the board (watchdog policy "reset"; after a power failure
// the cause is PowerFail), or it stays halted ("log") until beginStop. An injected handler may
// return; the caller then carries on.
void boardHalt();
// True once the processor has halted under policy "log".
bool processorHalted();
// The process is stopping: a halted processor's thread returns, so that its tasks can end, and from
// now on neither a watchdog (its tasks no longer serve it) nor a halt restarts the board.
void beginStop();

}  // namespace hw

namespace hw {
// SIGUSR1 becomes the power-fail input (the quillmere binary).
void installPowerFailSignal();
// SIGUSR2 re-reads board.toml's [slot_N] sections and fits the modules they describe (the
// quillmere binary); a file that does not read changes nothing and says why on the console.
void installRefitSignal();
// The same re-read, at once (tests and the signal's poll).
void refitModulesFromBoardFile();
}  // namespace hw
