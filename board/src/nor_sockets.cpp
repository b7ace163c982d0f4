// Registration of the flash driver: the three sockets "RFA", the identify table and the write
// time-out tick.
#include <atomic>
#include <cstring>

#include "board/flash_drives.h"
#include "board/nor_flash.h"
#include "board/ticks.h"
#include "board_log.h"
#include "nor_access.h"
#include "nor_internal.h"

// The table through which a drive's identify routine is found; noOfMTDs must match its number of
// entries.
MTDidentifyRoutine mtdTable[] = {m29ewIdentify};
int noOfMTDs = 1;

namespace {

FLSocket g_sockets[FLASH_DRIVE_COUNT];
std::atomic<bool> g_socketsRegistered{false};
std::atomic<SEM_ID> bspFlashTimeoutSem{nullptr};

}  // namespace

// Runs on each processor tick and does nothing while there is no semaphore. The semaphore is
// binary, so ticks nobody waits for do not pile up.
void writeTimerCallback() {
    if (SEM_ID sem = bspFlashTimeoutSem.load()) semGive(sem);
}

// The exchange lets only the first call do the work. Both flash locks are created here, ahead of
// the first access.
int flRegisterComponents() {
    if (g_socketsRegistered.exchange(true)) return 0;
    bspFlashTimeoutSem.store(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY));
    board::nor::eraseLock();
    board::nor::accessLock();
    startupSize = 16u << 20;
    for (int drive = 0; drive < FLASH_DRIVE_COUNT; ++drive) {
        const FlashLayout* layout = bspGetFlashLayout(drive);
        FLSocket& socket = g_sockets[drive];
        socket = FLSocket{};
        socket.volNo = static_cast<unsigned>(drive);
        // Four bytes: the three letters and the terminating zero.
        std::memcpy(socket.name, "RFA", 4);
        socket.window.baseAddress = layout->start >> 12;
        flSetWindowSize(&socket, layout->size >> 12);
    }
    // Without the hook the first waits of a write still end, on their own time-out.
    if (sysQuillmerePtiHookAdd(writeTimerCallback) != 0) board::log("flash: no tick hook for the write time-out\n");
    return 0;
}

// Registers on demand, so a caller needs no earlier set-up. Volume numbers outside the table give
// null.
FLSocket* flSocketOf(unsigned volNo) {
    if (volNo >= FLASH_DRIVE_COUNT) return nullptr;
    flRegisterComponents();
    return &g_sockets[volNo];
}

// Takes the size in 4 KiB units but stores bytes: 16 becomes 65536.
void flSetWindowSize(FLSocket* socket, unsigned sizeIn4KiB) {
    if (socket != nullptr) socket->window.size = sizeIn4KiB << 12;
}

namespace board::nor {
SEM_ID writeTimeoutSem() { return bspFlashTimeoutSem.load(); }
}  // namespace board::nor

void norSocketsResetForTest() {
    g_socketsRegistered.store(false);
    bspFlashTimeoutSem.store(nullptr);
    for (FLSocket& s : g_sockets) s = FLSocket{};
}
