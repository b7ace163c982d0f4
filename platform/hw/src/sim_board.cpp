/*
 * Builds one simulated board from its device models, maps them on the bus, and offers the free
 * functions through which the rest of the program reaches them. simBoardCreate opens the memories
 * on their journal, wires the devices and starts a supervisor that runs 64 times a second;
 * simBoardDestroy takes it all down. The one board lives in g_board, and functions that use it
 * without a null test may be called only between those two. Memory writes reach the disk through
 * the journal, and a checkpoint moves them into the memory files. A reset or halt goes to the
 * handler set for it, otherwise a reset ends the process with status 75; beginStop overrides both.
 */
#include "hw/sim_board.h"

#include <sys/statvfs.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "ds3231.h"
#include "ethernet_rx.h"
#include "fpga.h"
#include "host_calendar.h"
#include "hw/bus.h"
#include "hw/interrupts.h"
#include "hw/nor_chip.h"
#include "hw/phy.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "hw/regs/lbc.h"
#include "hw/regs/mii.h"
#include "hw/sim_modules.h"
#include "i2c_controller.h"
#include "immr.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "local_bus.h"
#include "memory_journal.h"
#include "output_watch.h"

namespace hw {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the chip-select windows go before the local bus, the
// chips and the memories they point at. Keep that order when adding a device that holds a raw
// pointer to another.
struct Board {
    SimOptions options;
    BoardConfig config;
    MemoryJournal journal;  // before the memories, which append to it until they go
    Sram sram;
    NorFlash nor;
    std::string journalLoss;  // what the start could not trust of the journal
    bool reservedAll = true;  // the memory files have all their space on the disk
    std::unique_ptr<NorChip> norChip;
    SimPhy phy;
    std::unique_ptr<MiiManagement> mii;
    std::unique_ptr<Ds3231> rtc;
    std::unique_ptr<FpgaControl> fpga;
    std::unique_ptr<FpgaSpiWindow> spi;
    std::unique_ptr<FpgaBuffers> spiBuffers;
    std::unique_ptr<SimBackplane> backplane;
    std::unique_ptr<Immr> immr;
    std::unique_ptr<I2cController> i2c0;
    std::unique_ptr<I2cController> i2c1;
    EthernetRx ethernetRx;
    std::unique_ptr<LocalBus> lbc;
    std::unique_ptr<SramBus> sramBus;
    std::unique_ptr<ChipSelectWindow> sramWindow;
    std::unique_ptr<ChipSelectWindow> flashWindow;
    // Guards spr and msr.
    std::mutex coreLock;
    std::map<int, std::uint32_t> spr;  // the core's special-purpose registers that were written
    std::uint32_t msr = 0;
    kernel::SourceId supervisor = -1;
    // Guards leds and ledsShown: ledAnnounce writes the first, and printLedChanges compares the
    // two.
    std::mutex ledLock;
    LedPicture leds{0, 0};
    LedPicture ledsShown{0, 0};
    OutputWatch outputs;
};

std::unique_ptr<Board> g_board;
// Set from a signal handler, which may do little more than store a lock-free atomic; supervise
// takes the flag back and does the work on its next pass.
std::atomic<bool> g_powerFailSignal{false};
std::atomic<bool> g_refitSignal{false};
// Lets only the first reset of a board through; simBoardCreate clears it for the next board.
std::atomic<bool> g_resetDone{false};
std::atomic<bool> g_powerFailed{false};  // the supply failed: a halt now is the power-fail halt
std::atomic<bool> g_halted{false};
std::atomic<bool> g_storageFull{false};  // as the last sync of the memories found it
std::atomic<bool> g_stopping{false};     // the process is stopping: nothing restarts the board
// Guards the two handlers and the console sink. Callers copy the function out and run the copy
// with the lock released, so a handler may itself write to the console or set a handler without a
// deadlock.
std::mutex g_handlerLock;
ResetHandler g_resetHandler;
HaltHandler g_haltHandler;
ConsoleSink g_consoleSink;

constexpr char kVersionMarker[] = "Quillmere Version:";

// Both memory files on the disk with every journalled write, and the journal emptied.
bool checkpoint(Board& b) {
    // Stays false unless the journal's checkpoint reports success.
    bool ok = false;
    // Flash writes are held off for the whole checkpoint, which is why the flash is written back
    // with writeBackHeld. The first function writes both files, the second syncs them, and each
    // skips the flash once the SRAM has failed.
    b.nor.holdWrites([&] {
        ok = b.journal.checkpoint({[&] { return b.sram.writeBack() && b.nor.writeBackHeld(); },
                                   [&] { return b.sram.syncBack() && b.nor.syncBack(); }});
    });
    return ok;
}

// What a memory file made new costs, in a sentence: the other memory keeps what the journal holds.
std::string newFileLoss(const Board& b) {
    // Called only when exactly one of the two files is new, so a flash that is not new means that
    // the SRAM is.
    if (b.nor.created()) {
        return "nor.bin was missing and is made new: the flash is as a new instrument's, what it held is lost "
               "(the battery-backed memory keeps every write)";
    }
    return "sram.bin was missing and is made new: the battery-backed memory is as a new instrument's, what it held "
           "is lost (the flash keeps every write)";
}

// Opens the journal and both memories on it, and puts back what the journal holds beyond the files.
// A memory file made new (the instrument's first start, or one moved aside) owes nothing to the
// journal: its part is dropped, and said when the other memory is kept. A disk without room for the
// checkpoint that follows is no reason to stop: the journal still holds it all, and the room is
// asked for again later. False, with the journal as it was, when the start was stopped meanwhile.
bool openMemories(Board& b, const fs::path& root, const SimOptions& options, std::string* error) {
    const MemoryFileOptions files{&b.journal, options.reserveMemoryFiles};
    // The journal opens first because both memories are given a pointer to it when they open.
    if (!b.journal.open((root / "memories.journal").string(), MemoryJournal::kDefaultCapacity,
                        options.reserveMemoryFiles, error))
        return false;
    if (!b.sram.open((root / "sram.bin").string(), b.config.sramSize, error, files)) return false;
    if (!b.nor.open((root / "nor.bin").string(), b.config.norSize, error, options.programNewNor, files)) return false;
    // A start after a clean stop finds the files whole and nothing to put back: no checkpoint.
    bool written = true;
    // With both files new there is nothing the journal could be put back into, so the other branch
    // discards it whole.
    if (!b.sram.created() || !b.nor.created()) {
        // A limit of 0 stands for a file made new and keeps the journal's records for that memory
        // out; the other memory gets its real size.
        const journal::Limits limits{b.sram.created() ? 0 : b.sram.size(), b.nor.created() ? 0 : b.nor.size(),
                                     options.stopRequested};
        const journal::Replay found = b.journal.replay(
            [&b](MemoryJournal::Device device, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length,
                 std::uint8_t fill) {
                if (device == MemoryJournal::kSram) {
                    b.sram.apply(offset, bytes, length, fill);
                } else {
                    b.nor.apply(offset, bytes, length, fill);
                }
            },
            limits);
        // Returning before the checkpoint below is what keeps the journal whole for the next
        // start.
        if (found.stopped) {
            *error = "stopped while the memories were put back from the journal (it is kept for the next start)";
            return false;
        }
        b.journalLoss = found.loss;
        if (b.sram.created() || b.nor.created())
            b.journalLoss = newFileLoss(b) + (found.loss.empty() ? "" : "; " + found.loss);
        // A checkpoint is needed when the journal was not found current, when it held batches or
        // tail records, or when one file is new. A current journal with 0 batches and 0 tail
        // records over two old files gives false, and the start writes nothing.
        written = found.found != journal::Replay::Found::Current || found.batches + found.tailRecords > 0 ||
                  b.sram.created() || b.nor.created();
    } else {
        b.journal.discard();
    }
    b.reservedAll = b.journal.reservedAll() && b.sram.reserved() && b.nor.reserved();
    if (written) checkpoint(b);
    // Either the option or the variable turns this on, and the variable only with the exact value
    // "1": "true" or "0" leaves it to the option.
    const char* drop = std::getenv("QM_TEST_DROP_UNSYNCED");
    b.journal.setDropUnsynced(options.dropUnsyncedMemoryWrites || (drop != nullptr && std::string(drop) == "1"));
    return true;
}

// The room left on the disk of the state directory falls short of what the instrument's own files
// need to be written again.
bool stateDiskFull(const std::string& stateDir) {
    // A failed statvfs counts as not full. The block count is widened to 64 bits before the
    // multiplication: 2,000,000 free blocks of 4096 bytes are 8,192,000,000 bytes, more than 32
    // bits hold.
    struct statvfs fs {};
    return ::statvfs(stateDir.c_str(), &fs) == 0 &&
           static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < kStorageRoomBytes;
}

// A fresh boot region gets what the factory image tool writes: the version marker and the MAC.
void programBootRegion(NorFlash& nor, const BoardConfig& config) {
    // True when each byte of the range reads 0xFF, the erased state of NOR flash. Programming can
    // only clear bits, so data written over used bytes would come out mixed with them.
    auto erased = [&nor](std::uint32_t address, std::uint32_t length) {
        for (std::uint32_t i = 0; i < length; ++i) {
            std::uint8_t b = 0;
            nor.read(address + i, &b, 1);
            if (b != 0xFF) return false;
        }
        return true;
    };
    // The marker and the MAC are tested apart and written only over erased bytes, so a later start
    // keeps what the flash holds, even if board.toml has changed since.
    if (erased(NorFlash::kBase + 0x100, 64)) {
        std::string marker = std::string(kVersionMarker) + config.bootromVersion;
        // The terminator becomes part of the string, so marker.size() counts it and it is
        // programmed too.
        marker.push_back('\0');
        nor.program(NorFlash::kBase + 0x100, marker.data(), static_cast<std::uint32_t>(marker.size()));
    }
    if (!config.blankMac && erased(NorFlash::kBase + 0x80, 6)) {
        nor.program(NorFlash::kBase + 0x80, config.mac.data(), static_cast<std::uint32_t>(config.mac.size()));
    }
}

// The console shows the LED picture once it has settled (a self-test step changes ten LEDs).
void printLedChanges(Board* b) {
    // Takes the picture under the lock and prints after releasing it, so that ledAnnounce never
    // waits for the console. As supervise calls this once a pass, a change undone between two
    // passes is not printed.
    LedPicture now{};
    {
        std::lock_guard<std::mutex> guard(b->ledLock);
        now = b->leds;
        if (now.state == b->ledsShown.state && now.flash == b->ledsShown.flash) return;
        b->ledsShown = now;
    }
    using regs::fpga::kLedBit;
    std::string on, flashing;
    for (int i = 0; i < regs::fpga::kLedCount; ++i) {
        // Flashing wins over lit: with LED 2 in both words and LED 5 in the state word alone, the
        // line reads "LEDS on: 5 flashing: 2".
        if ((now.flash & kLedBit[i]) != 0) {
            // Appended a piece at a time: GCC 12 warns (-Wrestrict) about " " + std::to_string(i).
            flashing.append(" ").append(std::to_string(i));
        } else if ((now.state & kLedBit[i]) != 0) {
            on.append(" ").append(std::to_string(i));
        }
    }
    consoleWrite(ConsoleChannel::Buffered, "LEDS on:" + (on.empty() ? std::string(" -") : on) +
                                               " flashing:" + (flashing.empty() ? std::string(" -") : flashing) + "\n");
}

// The periodic callback. It takes the board from g_board and not from its argument, so g_board
// must be set before the source is added.
void supervise(void*) {
    Board* b = g_board.get();
    if (b == nullptr) return;
    const std::uint64_t now = kernel::clockNowNs();
    if (b->options.printLedChanges) {
        printLedChanges(b);
        const std::string lines = b->outputs.poll(*b->backplane, now);
        if (!lines.empty()) consoleWrite(ConsoleChannel::Buffered, lines);
    }
    b->immr->supervise(now);
    b->fpga->supervise(now);
    // The exchange clears the flag as it reads it, so several signals between two passes cause one
    // power failure, and one that arrives later is kept for the next pass.
    if (g_powerFailSignal.exchange(false)) inputPowerFail();
    if (g_refitSignal.exchange(false)) refitModulesFromBoardFile();
}

// The host held the process up: the board's watchdogs count only the time that ran.
void superviseLapse(void*, std::uint64_t firings) {
    Board* b = g_board.get();
    if (b == nullptr) return;
    // One firing stands for 1/64 s, or 15,625,000 ns; 128 missed firings give 2,000,000,000 ns.
    // Multiplying before dividing loses no fraction. The 64 must match the rate simBoardCreate
    // gives the supervisor.
    const std::uint64_t ns = firings * 1000000000u / 64u;
    b->immr->lapse(ns);
    b->fpga->lapse(ns);
}

// Handed to the Immr as its expiry callback. Under the log policy the board simply runs on;
// otherwise the reset may end the process from inside this call.
void processorWatchdogExpired() {
    if (g_board && g_board->config.watchdogPolicy == WatchdogPolicy::LogOnly) {
        consoleWrite(ConsoleChannel::Buffered, "hw: processor watchdog expired (policy \"log\": no restart)\n");
        return;
    }
    boardReset(ResetCause::ProcessorWatchdog);
}

}  // namespace

// Any board already there is destroyed first, even if the new one then fails. Each failing return
// comes before the first busMap and before g_board is set, so a failure leaves no board and no
// mapping behind.
bool simBoardCreate(const SimOptions& options, std::string* error) {
    simBoardDestroy();
    const std::optional<BoardConfig> config = loadOrCreateBoardConfig(options.stateDir, error);
    if (!config) return false;
    const std::string refusal = options.norSizeRefusal ? options.norSizeRefusal(config->norSize) : "";
    if (!refusal.empty()) {
        *error = (fs::path(options.stateDir) / "board.toml").string() +
                 (config->norSizeLine != 0 ? " line " + std::to_string(config->norSizeLine) : "") +
                 ": memory.nor_size " + refusal;
        return false;
    }
    auto b = std::make_unique<Board>();
    b->options = options;
    b->config = *config;
    // With an error_code, create_directories does not throw, and directories that exist already
    // are left as they are.
    std::error_code ec;
    for (const char* dir : {"startup", "system"}) fs::create_directories(fs::path(options.stateDir) / dir, ec);
    if (b->config.usbStickPresent) fs::create_directories(fs::path(options.stateDir) / "usb0", ec);
    const fs::path root(options.stateDir);
    if (!openMemories(*b, root, options, error)) return false;
    // Comes after the journal has been put back, so that the test for erased bytes sees the flash
    // as it last stood.
    programBootRegion(b->nor, b->config);
    b->norChip = std::make_unique<NorChip>(b->nor);

    // A clock given in the options replaces the host's and has whole seconds only, so its
    // nanoseconds are 0.
    const HostCalendarTime host = options.hostSeconds ? HostCalendarTime{options.hostSeconds(), 0} : hostCalendarTime();
    b->rtc = std::make_unique<Ds3231>((root / "rtc.toml").string(), host.seconds, b->config.rtcBatteryRemoved,
                                      host.nanoseconds);
    b->fpga = std::make_unique<FpgaControl>(b->config);
    b->backplane = std::make_unique<SimBackplane>(b->config.backplaneSize, b->config.modules);
    b->backplane->keepEepromsIn((root / "modules").string());
    b->spiBuffers = std::make_unique<FpgaBuffers>();
    b->spi = std::make_unique<FpgaSpiWindow>(b->fpga.get(), b->spiBuffers.get(), b->backplane.get());
    // The control block and the SPI window refer to each other: the window takes the control block
    // when it is made, and the control block gets the window here, once both exist.
    b->fpga->attachSpi(b->spi.get());
    b->fpga->attachBackplane(b->backplane.get());
    // Copied into the lambda, which looks at the directory on each call, so creating or removing
    // usb0 while the board runs changes the answer.
    const std::string usbDir = (root / "usb0").string();
    b->immr = std::make_unique<Immr>(
        b->config, [usbDir] { return fs::is_directory(usbDir); }, processorWatchdogExpired);
    b->i2c0 = std::make_unique<I2cController>(b->rtc.get());
    // No device sits on the second controller.
    b->i2c1 = std::make_unique<I2cController>(nullptr);
    FpgaControl* fpga = b->fpga.get();
    // The callback passes on later changes of the clock output; the line after it hands over the
    // state the clock starts in.
    b->rtc->setOutputChanged([fpga](bool running) { fpga->set32kHz(running); });
    b->fpga->set32kHz(b->rtc->output32kHz());

    // The I2C, local bus and MII blocks lie within the register space that the Immr answers for,
    // so they are mapped ahead of it.
    busMap(regs::immr::kBase + regs::immr::kI2c0, regs::immr::kI2cSize, b->i2c0.get());
    busMap(regs::immr::kBase + regs::immr::kI2c1, regs::immr::kI2cSize, b->i2c1.get());
    b->lbc = std::make_unique<LocalBus>();
    b->sramBus = std::make_unique<SramBus>(&b->sram);
    // SRAM and flash are not mapped directly: each window is tied to its chip select on the local
    // bus model, so an access goes through the controller's model first.
    b->sramWindow = std::make_unique<ChipSelectWindow>(b->lbc.get(), regs::lbc::kSramChipSelect, b->sramBus.get());
    b->flashWindow = std::make_unique<ChipSelectWindow>(b->lbc.get(), regs::lbc::kFlashChipSelect, b->norChip.get());
    busMap(regs::immr::kBase + regs::immr::kLbc, regs::immr::kLbcSize, b->lbc.get());
    busMap(regs::lbc::kSramBase, regs::lbc::kSramWindow, b->sramWindow.get());
    b->mii = std::make_unique<MiiManagement>(&b->phy, kPhyAddress);
    busMap(regs::mii::kMiimBase, regs::mii::kMiimSize, b->mii.get());  // before the block that holds it
    busMap(regs::immr::kBase, regs::immr::kSize, b->immr.get());
    busMap(regs::fpga::kSpiWindowAddress, regs::fpga::kWindowSize, b->spi.get());
    busMap(regs::fpga::kControlWindowAddress, regs::fpga::kWindowSize, b->fpga.get());
    busMap(regs::fpga::kBufferWindowAddress, regs::fpga::kBufferWindowSize, b->spiBuffers.get());
    // The flash mapping is as long as the configured chip, while the SRAM window above has a fixed
    // size.
    busMap(NorFlash::kBase, b->nor.size(), b->flashWindow.get());
    // These flags outlive a board. Left set, an earlier reset or stop would make boardReset return
    // at once on the new board.
    g_resetDone.store(false);
    g_powerFailed.store(false);
    g_halted.store(false);
    g_stopping.store(false);
    g_board = std::move(b);
    // Added last, once g_board is set and the devices that supervise uses are in place.
    g_board->supervisor =
        kernel::sourceAddPeriodic("board-supervisor", 1000000000u, 64u, supervise, nullptr, superviseLapse);
    return true;
}

// Does nothing without a board, so it can be called twice, and simBoardCreate can call it blindly.
void simBoardDestroy() {
    if (!g_board) return;
    // Keep the interrupt executor out while devices go away.
    const int key = intLock();
    // The supervisor goes first, so that no pass can start on devices that are being taken down.
    kernel::sourceRemove(g_board->supervisor);
    g_board->rtc->save();
    busUnmapAll();
    intResetAll();
    // Empties g_board before the devices are destroyed, so functions that test it find no board.
    // The local pointer frees the remaining members when the function returns, after the interrupt
    // lock has been released.
    std::unique_ptr<Board> b = std::move(g_board);
    // These two go ahead of the rest: the control block holds raw pointers to the SPI window and
    // the backplane, which must still exist while it is destroyed.
    b->immr.reset();
    b->fpga.reset();
    intUnlock(key);
}

bool simBoardActive() { return g_board != nullptr; }
// This and the getters below return references into the board. They need one to exist, which
// simBoardActive tells, and what they return is dead after simBoardDestroy.
const BoardConfig& boardConfig() { return g_board->config; }
const std::string& boardStateDir() { return g_board->options.stateDir; }
Sram& boardSram() { return g_board->sram; }
NorFlash& boardNor() { return g_board->nor; }
NorChip& boardNorChip() { return *g_board->norChip; }
SimPhy& boardPhy() { return g_board->phy; }

std::uint32_t coreSprRead(int spr) {
    std::lock_guard<std::mutex> guard(g_board->coreLock);
    // Looked up with find and not with [], so reading a register that was never written gives 0
    // and adds no entry.
    const auto it = g_board->spr.find(spr);
    return it != g_board->spr.end() ? it->second : 0;
}

void coreSprWrite(int spr, std::uint32_t value) {
    std::lock_guard<std::mutex> guard(g_board->coreLock);
    g_board->spr[spr] = value;
}

std::uint32_t coreMsrRead() {
    std::lock_guard<std::mutex> guard(g_board->coreLock);
    return g_board->msr;
}

void coreMsrWrite(std::uint32_t value) {
    std::lock_guard<std::mutex> guard(g_board->coreLock);
    g_board->msr = value;
}

bool ethernetDeliver(const std::uint8_t* frame, std::size_t length) {
    return g_board != nullptr && g_board->ethernetRx.deliver(frame, length);
}

std::size_t ethernetTakeFrame(std::uint8_t* buffer, std::size_t capacity) {
    return g_board != nullptr ? g_board->ethernetRx.take(buffer, capacity) : 0;
}

std::uint64_t ethernetOverruns() { return g_board != nullptr ? g_board->ethernetRx.overruns() : 0; }

std::uint32_t upmWord(int machine, int index) { return g_board->lbc->upmWord(machine, index); }

// The thorough save: a checkpoint of both memories whatever the journal holds, and the clock's
// state written even if unchanged. boardReset uses it because the process may end right after.
void syncImages() {
    if (!g_board) return;
    checkpoint(*g_board);
    g_board->rtc->save();
}

// The cheap, repeatable save: it syncs the journal alone and checkpoints only when the journal is
// full. Without a board it succeeds, as there is nothing to lose.
bool syncMemories() {
    if (!g_board) return true;
    bool ok = g_board->journal.sync();
    // The checkpoint stands before "&& ok" so that it runs even when the sync failed; the result
    // is still false then.
    if (g_board->journal.full()) ok = checkpoint(*g_board) && ok;
    g_board->rtc->saveIfChanged();
    // Remembered for memoryStorage: set when this save failed for whatever reason, or when it
    // worked but the disk is short of room.
    g_storageFull.store(!ok || stateDiskFull(g_board->options.stateDir));
    return ok;
}

bool checkpointMemories() { return !g_board || checkpoint(*g_board); }

MemoryStorage memoryStorage() {
    MemoryStorage s;
    if (!g_board) return s;
    s.full = g_storageFull.load();
    s.refusal = g_board->journal.refusal();
    // A refusal ends with the host's own words for its error.
    const auto endsWith = [&s](int error) {
        const std::string words = std::strerror(error);
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // refusal shorter than the error's words.
        return s.refusal.size() >= words.size() &&
               s.refusal.compare(s.refusal.size() - words.size(), words.size(), words) == 0;
    };
    // The cause is told from the text alone: a refusal that ends in "No space left on device"
    // matches ENOSPC, and the words for an exceeded quota match EDQUOT.
    s.noRoom = endsWith(ENOSPC) || endsWith(EDQUOT);
    s.reserved = g_board->reservedAll;
    return s;
}

// Answers true when it cannot tell, with no board or a failed statvfs, so that doubt does not
// block a write.
bool stateDiskTakes(std::uint64_t bytes) {
    struct statvfs fs {};
    if (!g_board || ::statvfs(g_board->options.stateDir.c_str(), &fs) != 0) return true;
    const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    // The first test keeps the unsigned subtraction from wrapping. With 100 bytes free beyond the
    // reserve, 100 bytes are taken and 101 are not.
    return room >= kStorageRoomBytes && room - kStorageRoomBytes >= bytes;
}

const std::string& memoryJournalLoss() {
    // Gives the returned reference something lasting to refer to when there is no board.
    static const std::string none;
    return g_board ? g_board->journalLoss : none;
}

MemoryCounts memoryCounts() {
    if (!g_board) return {};
    const MemoryJournal::Counts c = g_board->journal.counts();
    return {c.records, c.syncs, c.bytesSynced, c.checkpoints};
}

std::uint32_t loseUnsyncedMemoryWrites(const std::function<bool(std::uint32_t page)>& keepPage) {
    return g_board ? g_board->journal.loseUnsynced(keepPage) : 0;
}

void inputPowerFail() {
    if (!g_board || g_board->fpga->powerFailMasked()) return;
    // Set before the interrupt is raised, so that a halt in its handler already counts as the
    // power-fail halt. A masked failure returns above and leaves no trace.
    g_powerFailed.store(true);
    intRaise(kVectorPowerFail);
}
// Only sets a flag, which makes it fit for a signal handler; inputPowerFail itself runs later,
// from supervise.
void inputPowerFailFromSignal() { g_powerFailSignal.store(true); }
void setPartnerLines(std::uint16_t lines) { g_board->fpga->setPartnerLines(lines); }
void partnerReleasesIo() { g_board->fpga->latchSource(regs::fpga::kFlagPartnerRelease); }
void setBatteryGood(bool good) { g_board->fpga->setBatteryGood(good); }
void setPsuFailed(int supply, bool failed) { g_board->fpga->setPsuFailed(supply, failed); }
void setAddressSwitch(std::uint8_t value) { g_board->fpga->setSwitch(value); }
void setUsbOvercurrent(bool active) { g_board->immr->setUsbOvercurrent(active); }
void spiTransferDone() { g_board->spi->transferDone(); }
void spiError(std::uint16_t errorBits) { g_board->spi->error(errorBits); }
void setSpiSizingStalls(bool stalls) { g_board->spi->setSizingStalls(stalls); }
std::uint32_t spiTransfers() { return g_board->spi->transfers(); }
SimBackplane& boardBackplane() { return *g_board->backplane; }

// Only the modules change: the rest of the file (memories, identity, ports) is read at start alone.
void refitModulesFromBoardFile() {
    if (!g_board) return;
    const fs::path path = fs::path(g_board->options.stateDir) / "board.toml";
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    const std::optional<BoardConfig> config = in ? parseBoardConfig(text.str(), &error, path.string()) : std::nullopt;
    if (!config) {
        // The parser words its own errors; only a file that could not be opened needs a text here.
        // In both cases the modules stay as they were.
        if (!in) error = path.string() + " cannot be read";
        consoleWrite(ConsoleChannel::Buffered, "hw: modules not refitted: " + error + "\n");
        return;
    }
    g_board->backplane->refit(config->modules);
    consoleWrite(ConsoleChannel::Buffered, "hw: modules refitted from " + path.string() + "\n");
}
void spareInterrupt() { g_board->fpga->latchSource(regs::fpga::kFlagSpare); }
void fpgaWatchdogExpire(std::uint8_t reason) { g_board->fpga->watchdogExpire(reason); }
void fpgaTickPulse() { g_board->fpga->latchSource(regs::fpga::kFlagTick); }
void setRtcNack(bool nack) { g_board->rtc->setNack(nack); }
void stopRtcOscillator() { g_board->rtc->stopOscillator(); }

std::uint16_t ledLevels() {
    using regs::fpga::kLedBit;
    const std::uint16_t word = g_board->fpga->leds();
    std::uint16_t levels = 0;
    for (int i = 0; i < regs::fpga::kLedCount; ++i) {
        // Turns the register's bit order into LED order: bit i of the result is LED i. With the
        // register bits of LEDs 0 and 3 set, the result is 0x0009.
        if ((word & kLedBit[i]) != 0) levels = static_cast<std::uint16_t>(levels | 1u << i);
    }
    return levels;
}

// Gives the picture last passed to ledAnnounce, flashing included, whereas ledLevels reads what
// the FPGA register holds at the moment.
LedPicture ledPicture() {
    std::lock_guard<std::mutex> guard(g_board->ledLock);
    return g_board->leds;
}

void ledAnnounce(std::uint16_t stateWord, std::uint16_t flashMask) {
    if (!g_board) return;
    std::lock_guard<std::mutex> guard(g_board->ledLock);
    g_board->leds = {stateWord, flashMask};
}

std::uint8_t fpgaControlOutputs() { return g_board->fpga->outputs(); }
std::uint16_t redundancyOwnLines() { return g_board->fpga->ownLines(); }
std::uint32_t fpgaTickCount() { return g_board->fpga->tickCount(); }
bool rtc32kHzRunning() { return g_board->fpga->tickRunning(); }

void setConsoleSink(ConsoleSink sink) {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    g_consoleSink = std::move(sink);
}

void consoleWrite(ConsoleChannel channel, const std::string& text) {
    ConsoleSink sink;
    {
        std::lock_guard<std::mutex> guard(g_handlerLock);
        sink = g_consoleSink;
    }
    if (sink) {
        sink(channel, text);
    } else if (channel == ConsoleChannel::Polled) {
        // Polled text skips the stdio buffer, so what is buffered is flushed first to keep the
        // output in order.
        std::fflush(stdout);
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    } else {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

void setResetHandler(ResetHandler handler) {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    g_resetHandler = std::move(handler);
}

void boardReset(ResetCause cause) {
    // The watchdogs expire while a stopping process ends the tasks that serve them; the stop wins.
    if (g_stopping.load()) return;
    // The exchange tests and sets in one step, so of two threads that reset at the same time only
    // one goes on.
    if (g_resetDone.exchange(true)) return;
    // Saved before the handler or the exit: _exit runs no destructors, so nothing later would do
    // it.
    syncImages();
    ResetHandler handler;
    {
        std::lock_guard<std::mutex> guard(g_handlerLock);
        handler = g_resetHandler;
    }
    if (handler) {
        handler(cause);
        return;
    }
    if (g_board && g_board->options.beforeRestart) g_board->options.beforeRestart();
    // Indexed by the numeric value of ResetCause, so the texts must stay in the order of its
    // enumerators.
    static const char* const kCause[] = {"restart requested", "processor watchdog", "processor halted",
                                         "power failure (the supply is back)"};
    std::fprintf(stdout, "\nboard reset: %s\n", kCause[static_cast<int>(cause)]);
    // _exit does not flush stdio, so both streams are flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    // The process ends here, without the stop's shutdown: no ended task's thread is left unjoined.
    kernel::letTaskThreadsGo();
    ::_exit(75);
}

bool boardResetDone() { return g_resetDone.load(); }

void setHaltHandler(HaltHandler handler) {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    g_haltHandler = std::move(handler);
}

// Without a halt handler the calling thread stays in here until beginStop, as a halted processor
// runs no further code; with one, it returns as soon as the handler does.
void boardHalt() {
    if (g_stopping.load()) return;
    HaltHandler handler;
    {
        std::lock_guard<std::mutex> guard(g_handlerLock);
        handler = g_haltHandler;
    }
    if (handler) {
        handler();
        return;
    }
    const bool powerFail = g_powerFailed.load();
    if (g_board && g_board->config.watchdogPolicy == WatchdogPolicy::LogOnly) {
        consoleWrite(ConsoleChannel::Buffered,
                     powerFail ? "hw: power failure: processor halted (policy \"log\": stays halted)\n"
                               : "hw: processor halted (policy \"log\": stays halted)\n");
        // Halted until the process stops, which releases it so that the tasks and the interrupt
        // executor can end.
        g_halted.store(true);
        // Blocks while the value is still false; if beginStop has already run, it returns at once.
        g_stopping.wait(false);
        return;
    }
    // Nothing serves the processor watchdog any more: it restarts the board, unless the process
    // stopped meanwhile.
    boardReset(powerFail ? ResetCause::PowerFail : ResetCause::Halt);
    // Reached when a reset handler took the reset, or when an earlier one had already been done.
    // The halted caller must still not run on, so it waits for the stop.
    g_stopping.wait(false);
}

bool processorHalted() { return g_halted.load(); }

void beginStop() {
    // Stored before the notify, because a woken waiter reads the value again and would go back to
    // sleep on false. The flag stays set until the next simBoardCreate.
    g_stopping.store(true);
    g_stopping.notify_all();
}

}  // namespace hw

#include <csignal>

namespace hw {
namespace {
void onPowerFailSignal(int) { inputPowerFailFromSignal(); }
void onRefitSignal(int) { g_refitSignal.store(true); }
}  // namespace

void installPowerFailSignal() {
    struct sigaction action {};
    action.sa_handler = onPowerFailSignal;
    sigemptyset(&action.sa_mask);
    // Blocking calls that the signal interrupts are resumed where the system allows it, instead of
    // failing with EINTR in code that knows nothing of the signal.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

void installRefitSignal() {
    struct sigaction action {};
    action.sa_handler = onRefitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace hw
