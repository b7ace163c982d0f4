// The flash driver of the board's M29EW-family NOR chip: identification, map, read, buffered
// write with polling and verification, and sector erase that lets readers suspend it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/be.h"
#include "board/flash_drives.h"
#include "board/memory_map.h"
#include "board/nor_flash.h"
#include "board_log.h"
#include "hw/regs/nor_flash.h"
#include "nor_access.h"
#include "nor_internal.h"

namespace {

namespace regs = hw::regs::nor;
using board::nor::Locked;

// Erase requests arrive as block numbers of this size, and m29ewErase turns each one into a sector
// address. The two limits below bound the polling: 5000 ms for each buffered piece of a write, and
// 15001 ms for each sector erase with its suspended time left out.
constexpr std::uint32_t kEraseBlock = regs::kSectorSize;
constexpr std::uint32_t kWriteLimitMs = 5000;
constexpr std::uint64_t kEraseLimitNs = 15001ull * 1000000ull;

// Filled once by probe and shared by the drives, since they lie on the same chip. A bank count of
// 0 means no chip has been accepted, which makes the next m29ewIdentify probe again and makes the
// size getters return 0.
struct Identification {
    int banks = 0;
    std::uint16_t type = 0;
    std::uint32_t chipSize = 0;
    std::uint32_t lastAddress = 0;
    std::uint32_t bufferBytes = 0;
};

Identification g_id;
M29ewMtdVars g_vars[FLASH_DRIVE_COUNT];
// Per drive the map buffer, grown on demand and kept.
std::vector<std::uint8_t> bspFlashBuffers[FLASH_DRIVE_COUNT];

// Starting with reported set to 1 arms recordFailure, so the first failure after start-up is
// stored. Without it every error text would be dropped.
void initVars() {
    for (M29ewMtdVars& v : g_vars) {
        v = M29ewMtdVars{};
        v.atomicWriteAlignment = 512;
        v.blockEraseLife = 100000;
        v.reported = 1;
    }
}

// Its constructor fills g_vars during static initialization. The object must stay below g_vars in
// this file, because objects of one file are constructed in the order of their definitions.
struct VarsInit {
    VarsInit() { initVars(); }
} g_varsInit;

// The window base is kept in 4 KiB units, so it is shifted back to bytes before the drive-relative
// address is added. A base of 0x100 and an address of 0x20 give 0x100020.
std::uint32_t busOf(const FLFlash* flash, CardAddress address) {
    return (flash->socket->window.baseAddress << 12) + address;
}

// The first failure since the user fetched the texts is kept; later ones only go to the console.
void recordFailure(FLFlash* flash, const char* text) {
    // mtdVars is null until m29ewIdentify has set it, and a failure before that leaves no text.
    // Clearing reported at the end closes the slot to later failures; the text is cut to the size
    // of its field.
    auto* vars = static_cast<M29ewMtdVars*>(flash->mtdVars);
    if (vars == nullptr || vars->reported == 0) return;
    std::snprintf(vars->errorText1, sizeof vars->errorText1, "%s", text);
    vars->errorText2[0] = '\0';
    vars->reported = 0;
}

// The address is compared with the chip size first, so the subtraction cannot wrap below zero. A
// length of 0 exactly at the end of the drive is accepted; a negative length or a null socket is
// not.
bool inRegion(const FLFlash* flash, CardAddress address, int length) {
    return flash != nullptr && flash->socket != nullptr && length >= 0 && address <= flash->chipSize &&
           static_cast<std::uint32_t>(length) <= flash->chipSize - address;
}

// Copies any byte range although the bus reads only whole words, with the byte of the even address
// in the high half. For bus address 0x101 and length 4 it takes the low byte of the word at 0x100,
// the whole word at 0x102 and the high byte of the word at 0x104. The caller holds the access lock
// and has put the chip in read mode.
void copyOut(std::uint32_t bus, std::uint8_t* out, std::uint32_t length) {
    std::uint32_t i = 0;
    if ((bus & 1u) != 0 && length > 0) {
        out[i++] = static_cast<std::uint8_t>(board::nor::read16(bus - 1));
    }
    const std::uint32_t words = (length - i) & ~1u;
    board::nor::readWords(bus + i, out + i, words);
    i += words;
    if (i < length) out[i] = static_cast<std::uint8_t>(board::nor::read16(bus + i) >> 8);
}

void printIds(std::uint16_t m, std::uint16_t d1, std::uint16_t d2, std::uint16_t d3) {
    board::log(
        "\n  Manufacturer ID:    %04lXh\n  Chip ID1:           %04lXh\n  Chip ID2:           %04lXh\n"
        "  Chip ID3:           %04lXh",
        static_cast<unsigned long>(m), static_cast<unsigned long>(d1), static_cast<unsigned long>(d2),
        static_cast<unsigned long>(d3));
}

// Runs with the access lock held, because the chip answers with query data or IDs instead of its
// contents until readMode. Each way out therefore goes through readMode.
FLStatus probe() {
    constexpr std::uint32_t base = FLASH_DRIVES_BASE;
    auto word = [](std::uint32_t w) { return board::nor::read16(base + w * 2); };
    board::log("\nSystem flash:-");
    board::nor::write16(base + regs::kCfiQueryWord * 2, regs::kCfiQuery);
    if (word(regs::kCfiQWord) != 'Q' || word(regs::kCfiRWord) != 'R' || word(regs::kCfiYWord) != 'Y') {
        board::nor::readMode(base);
        return flUnknownMedia;
    }
    // Set before the IDs are checked; faulty sets it back to 0 so that a rejected chip is not
    // taken for an identified one.
    g_id.banks = 1;
    // Leaves the query mode before the unlock cycles switch the chip to its ID words.
    board::nor::readMode(base);
    board::nor::unlockCommand(base, regs::kAutoselect);
    const std::uint16_t m = word(regs::kIdManufacturerWord);
    const std::uint16_t d1 = word(regs::kIdDevice1Word);
    const std::uint16_t d2 = word(regs::kIdDevice2Word);
    const std::uint16_t d3 = word(regs::kIdDevice3Word);
    // Shared exit for IDs that are not accepted: logs them, drops the bank and restores read mode,
    // so a later identify starts again from the query.
    auto faulty = [&](const char* what) {
        board::log("\n  FAULTY BANK %d:-\n  %s", 1, what);
        printIds(m, d1, d2, d3);
        g_id.banks = 0;
        board::nor::readMode(base);
        return flUnknownMedia;
    };
    const bool known =
        m == regs::kManufacturerNumonyx || m == regs::kManufacturerSpansion || m == regs::kManufacturerMacronix;
    if (!known || d1 != regs::kDeviceId1) return faulty("INVALID MANUFACTURER / CHIP ID1");
    // The write buffer size comes from the IDs: 512 bytes for each accepted Numonyx part and for
    // the 128 MiB Spansion part with this ID2, and 64 bytes for the others. m29ewWrite cuts its
    // pieces to this size.
    g_id.bufferBytes =
        m == regs::kManufacturerNumonyx || (m == regs::kManufacturerSpansion && d2 == regs::kDeviceId2_128MiB) ? 512
                                                                                                               : 64;
    g_id.type = static_cast<std::uint16_t>(m << 8 | 0x7E);
    const std::uint32_t size = board::nor::chipSizeFromIds(d2, d3);
    if (size == 0) return faulty("INVALID CHIP ID2/3");
    g_id.chipSize = size;
    board::log("\n  Bank %d:-", 1);
    printIds(m, d1, d2, d3);
    board::log("\n  Boundary address:   %08Xh\n  Size:               %uMb", FLASH_BOOT_BASE + size - 1, size >> 20);
    board::nor::readMode(base);
    const std::uint32_t total = static_cast<std::uint32_t>(g_id.banks) * g_id.chipSize;
    // Last bus address the chip really has. The layout is clipped to it here, so m29ewIdentify
    // must look up a drive's layout after the probe and not before.
    g_id.lastAddress = FLASH_BOOT_BASE + total - 1;
    bspFlashLayoutClip(g_id.lastAddress);
    board::log(
        "\n  All system flash:-\n  Total flash:        %uMb\n  Erase size:         %uKb\n"
        "  Write buffer size:  %u bytes\n",
        total >> 20, kEraseBlock >> 10, g_id.bufferBytes);
    return flOK;
}

// Waits for one programmed piece: DQ7 of its last word shows the data, or the chip reports an
// error, or 5 s pass. The chip is asked before the first wait: a piece it has already programmed
// would otherwise cost a processor tick, which the host delivers only in bursts, so every write of
// a fast recording would wait for the next burst.
FLStatus waitPiece(FLFlash* flash, std::uint32_t last, std::uint16_t data) {
    // The limit runs from here, once for each piece, and not over the whole write.
    const unsigned long started = tickGet();
    for (int waits = 0;; ++waits) {
        const std::uint16_t status = board::nor::read16(last);
        // While the chip is programming, DQ7 reads as the inverse of the data bit, so equality in
        // that one bit means the word is finished. The other bits are left to verify.
        if (((status ^ data) & regs::kDq7DataPolling) == 0) return flOK;
        // DQ7 may turn valid just as an error bit is seen, so only a second read that still
        // disagrees counts as a chip error. If that read agrees, the loop goes on and the next
        // poll returns flOK.
        if ((status & (regs::kDq5Error | regs::kDq1BufferAbort)) != 0 &&
            ((board::nor::read16(last) ^ data) & regs::kDq7DataPolling) != 0) {
            board::log("ERROR m29ewWrite to 0x%08lX failed with status = 0x%02X, last data = 0x%02X\n",
                       static_cast<unsigned long>(last), status & 0xFFu, data & 0xFFu);
            // After an error the chip stays in its status output, so it is reset before anyone
            // reads data from it.
            board::nor::readMode(last);
            if ((flash->flags & FLFlash::kNoVerify) != 0) return flOK;
            recordFailure(flash, "Flash Write Failed (flash chip error)!");
            return flWriteFault;
        }
        const unsigned long elapsed = tickGet() - started;
        // At 60 ticks a second, 300 elapsed ticks are exactly 5000 ms and still allowed, while 301
        // give 5016 ms and end the wait. The unsigned difference stays right when the tick counter
        // wraps.
        if (elapsed * 1000ul / static_cast<unsigned long>(sysClkRateGet()) > kWriteLimitMs) {
            board::log("ERROR m29ewWrite to 0x%08lX not ready\n", static_cast<unsigned long>(last));
            recordFailure(flash, "Flash Write Failed (timeout)!");
            return flWriteFault;
        }
        SEM_ID timeout = board::nor::writeTimeoutSem();
        // The first two waits use the fast processor tick, with 2 system ticks as their own
        // time-out. Later ones, or all of them before the semaphore exists, sleep one system tick,
        // so a slow piece does not keep the task spinning.
        if (waits < 2 && timeout != nullptr) {
            semTake(timeout, 2);
        } else {
            taskDelay(1);
        }
    }
}

// Reads the range back and compares it with the caller's data; m29ewWrite calls it under the
// access lock, after read mode is restored. The letters a, b and c in the log tell an odd first
// byte, a whole word and a single last byte apart. Checking stops at the first difference.
FLStatus verify(FLFlash* flash, std::uint32_t bus, const std::uint8_t* data, std::uint32_t length) {
    std::vector<std::uint8_t> back(length);
    copyOut(bus, back.data(), length);
    const auto n = static_cast<int>(length);
    std::uint32_t i = 0;
    const char* failed = nullptr;
    if ((bus & 1u) != 0) {
        if (back[0] != data[0]) {
            board::log("ERROR m29ewWrite(a) %d bytes to 0x%08lX failed at 0x%08lX: w0x%02X, r0x%02X\n", n,
                       static_cast<unsigned long>(bus), static_cast<unsigned long>(bus), data[0], back[0]);
            failed = "a";
        }
        i = 1;
    }
    // After an odd start i is 1, so bus + i is even here and each comparison covers one word of
    // the chip.
    for (; failed == nullptr && i + 1 < length; i += 2) {
        const unsigned w = load_be<std::uint16_t>(data + i);
        const unsigned r = load_be<std::uint16_t>(back.data() + i);
        if (w != r) {
            board::log("ERROR m29ewWrite(b) %d bytes to 0x%08lX failed at 0x%08lX: w0x%04X, r0x%04X\n", n,
                       static_cast<unsigned long>(bus), static_cast<unsigned long>(bus + i), w, r);
            failed = "b";
        }
    }
    if (failed == nullptr && i < length && back[i] != data[i]) {
        board::log("ERROR m29ewWrite(c) %d bytes to 0x%08lX failed at 0x%08lX: w0x%02X, r0x%02X\n", n,
                   static_cast<unsigned long>(bus), static_cast<unsigned long>(bus + i), data[i], back[i]);
        failed = "c";
    }
    if (failed == nullptr) return flOK;
    recordFailure(flash, "Flash Write Failed (verify failure)!");
    return flWriteFault;
}

// Shared by the two ways a failed erase is noticed: the statuses a suspend step kept, and the
// erase routine's own poll. It leaves the chip reset to the caller.
FLStatus eraseFailed(FLFlash* flash, std::uint32_t sector, std::uint16_t newStat, std::uint16_t oldStat) {
    board::log("ERROR m29ewErase sector at 0x%08lX failed. newStat: 0x%02X, oldStat: 0x%02X\n",
               static_cast<unsigned long>(sector), newStat & 0xFFu, oldStat & 0xFFu);
    recordFailure(flash, "Flash Erase Failed (timeout)");
    return flWriteFault;
}

}  // namespace

// Both getters give 0 until a chip has been accepted; m29ewWrite then falls back to 64-byte
// pieces.
std::uint32_t m29ewChipSize() { return g_id.banks != 0 ? g_id.chipSize : 0; }
std::uint32_t m29ewWriteBufferBytes() { return g_id.banks != 0 ? g_id.bufferBytes : 0; }

// Binds one drive to the chip: the first successful call probes, later calls for other drives
// reuse g_id. The chip size and the function pointers are set only after the layout has passed its
// check.
FLStatus m29ewIdentify(FLFlash* flash) {
    if (flash == nullptr || flash->socket == nullptr || flash->socket->volNo >= FLASH_DRIVE_COUNT) {
        return flUnknownMedia;
    }
    FLSocket* socket = flash->socket;
    socket->window.busWidth = 16;
    socket->window.speedNs = 150;
    // Keeps the low eight flag bits the caller has set and replaces the rest with this driver's
    // own flags.
    flash->flags = (flash->flags & 0xFFu) | FLFlash::kOverwriteToZero | FLFlash::kAlignmentInVars;
    flash->mtdVars = &g_vars[socket->volNo];
    if (g_id.banks == 0) {
        // The lock covers the probe alone, so that no other access meets the chip while it is in
        // query or ID mode.
        Locked access(board::nor::accessLock());
        if (probe() != flOK) return flUnknownMedia;
    }
    const FlashLayout* layout = bspGetFlashLayout(static_cast<int>(socket->volNo));
    // A drive that starts behind the end of the fitted chip, or that has no size left, does not
    // exist on this board.
    if (layout->start > g_id.lastAddress || layout->size == 0) return flUnknownMedia;
    flash->chipSize = layout->size;
    socket->window.baseAddress = layout->start >> 12;
    flSetWindowSize(socket, layout->size >> 12);
    flash->type = g_id.type;
    flash->noOfChips = 1;
    flash->interleaving = 1;
    flash->erasableBlockSize = kEraseBlock;
    flash->map = m29ewMap;
    flash->read = m29ewRead;
    flash->write = m29ewWrite;
    flash->erase = m29ewErase;
    return flOK;
}

// Returns a copy in RAM, not the flash itself. The pointer stays valid only until the next map of
// the same drive, which overwrites or may reallocate the buffer.
void* m29ewMap(FLFlash* flash, CardAddress address, int length) {
    if (!inRegion(flash, address, length)) return nullptr;
    const std::uint32_t bus = busOf(flash, address);
    // Counts the words that cover the range, including the byte before an odd start. An odd bus
    // address with length 3 gives (1 + 3 + 1) / 2 = 2 words, so 4 bytes are copied and the result
    // points to the second.
    const std::uint32_t words = ((bus & 1u) + static_cast<std::uint32_t>(length) + 1) / 2;
    std::vector<std::uint8_t>& buffer = bspFlashBuffers[flash->socket->volNo];
    // The minimum of 2 bytes gives even a map of length 0 a valid pointer.
    if (buffer.size() < words * 2 || buffer.empty()) buffer.assign(std::max<std::uint32_t>(words * 2, 2), 0xFF);
    Locked access(board::nor::accessLock());
    // Must follow the lock and precede the copy: with an erase running, the chip would return
    // status bits instead of data. The erase routine resumes the erase only under the same lock,
    // so it stays suspended during the copy.
    board::nor::suspendStep(bus & ~1u);
    copyOut(bus & ~1u, buffer.data(), words * 2);
    flash->socket->remapped = true;
    return buffer.data() + (bus & 1u);
}

FLStatus m29ewRead(FLFlash* flash, CardAddress address, void* buffer, int length, int) {
    if (!inRegion(flash, address, length) || (buffer == nullptr && length > 0)) return flBadParameter;
    if (length == 0) return flOK;
    const std::uint32_t bus = busOf(flash, address);
    Locked access(board::nor::accessLock());
    board::nor::suspendStep(bus & ~1u);
    copyOut(bus, static_cast<std::uint8_t*>(buffer), static_cast<std::uint32_t>(length));
    flash->socket->remapped = true;
    return flOK;
}

// Programs the range in pieces of at most one write buffer and stops at the first piece that
// fails. The access lock is held from the suspend step through the verification, so an erase
// cannot resume between pieces.
FLStatus m29ewWrite(FLFlash* flash, CardAddress address, const void* data, int length, int) {
    if (length == 0) return flOK;
    if (!inRegion(flash, address, length) || data == nullptr) return flBadParameter;
    const std::uint32_t start = busOf(flash, address);
    const auto len = static_cast<std::uint32_t>(length);
    // An odd start or length needs bytes the caller did not supply, and is refused unless the
    // drive's flags allow it.
    if (((start | len) & 1u) != 0 && (flash->flags & FLFlash::kUnalignedWrites) == 0) {
        board::log("ERROR m29ewWrite odd-byte boundary not allowed! Length: %u, Address 0x%08lX\n", len,
                   static_cast<unsigned long>(start));
        recordFailure(flash, "Flash Write Failed (misaligned address)!");
        return flBadParameter;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t end = start + len;
    // Widens the range to whole words. A start of 0x101 with length 4 covers bytes 0x101 to 0x104
    // and becomes the words from 0x100 up to 0x106.
    const std::uint32_t firstWord = start & ~1u;
    const std::uint32_t endWord = (end + 1) & ~1u;
    const std::uint32_t piece = m29ewWriteBufferBytes() != 0 ? m29ewWriteBufferBytes() : 64;
    FLStatus status = flOK;
    Locked access(board::nor::accessLock());
    board::nor::suspendStep(firstWord);
    std::vector<std::uint16_t> staging;
    std::vector<std::uint8_t> flashNow;
    for (std::uint32_t at = firstWord; at < endWord && status == flOK;) {
        // A piece ends at the next multiple of the buffer size, because one buffer load may not
        // cross that boundary. With 64-byte pieces, a write at 0x130 first runs to 0x140 and then
        // goes on in full pieces.
        const std::uint32_t pieceEnd = std::min(endWord, (at / piece + 1) * piece);
        // Bytes outside the data (an odd start or tail) keep what the flash holds.
        staging.clear();
        flashNow.resize(pieceEnd - at);
        // Has to come before the unlock cycles, while the chip still returns its contents.
        board::nor::readWords(at, flashNow.data(), pieceEnd - at);
        for (std::uint32_t w = at; w < pieceEnd; w += 2) {
            const std::uint8_t pair[2] = {w >= start ? bytes[w - start] : flashNow[w - at],
                                          w + 1 < end ? bytes[w + 1 - start] : flashNow[w + 1 - at]};
            staging.push_back(load_be<std::uint16_t>(pair));
        }
        board::nor::unlock(at);
        board::nor::write16(at, regs::kWriteToBuffer);
        // The chip expects the number of words less one: the 8 words from 0x130 to 0x140 are
        // announced as 7. It then takes exactly that many before the confirm command starts
        // programming.
        board::nor::write16(at, static_cast<std::uint16_t>(staging.size() - 1));
        for (std::size_t i = 0; i < staging.size(); ++i) board::nor::write16(at + 2 * i, staging[i]);
        board::nor::write16(at, regs::kBufferConfirm);
        // The status is polled at the last word loaded, so both the address and the data given
        // here must be those of that word.
        status = waitPiece(flash, pieceEnd - 2, staging.back());
        at = pieceEnd;
    }
    board::nor::readMode(firstWord);
    if (status == flOK && (flash->flags & FLFlash::kNoVerify) == 0) status = verify(flash, start, bytes, len);
    if (status == flWriteFault) {
        board::log("=");
        taskDelay(10);
    }
    return status;
}

// Erases sector by sector and stops at the first failure. The erase lock is held for a whole
// sector, the access lock only while the chip is addressed, so readers get in between polls.
FLStatus m29ewErase(FLFlash* flash, int firstErasableBlock, int numOfErasableBlocks) {
    if (flash == nullptr || flash->socket == nullptr) return flBadParameter;
    if (flash->socket->writeProtected) {
        board::log("ERROR m29ewErase write protected\n");
        recordFailure(flash, "Flash Erase Failed (write protected)");
        return flWriteProtect;
    }
    const std::uint64_t blocks = flash->chipSize / kEraseBlock;
    // The sum is formed in 64 bits, so large block numbers cannot overflow past the check. Zero
    // blocks are accepted and erase nothing.
    if (firstErasableBlock < 0 || numOfErasableBlocks < 0 ||
        static_cast<std::uint64_t>(firstErasableBlock) + static_cast<std::uint64_t>(numOfErasableBlocks) > blocks) {
        return flBadParameter;
    }
    // A tenth of a second between polls, and at least one tick when the clock rate is below 10.
    const int tenth = std::max(1, sysClkRateGet() / 10);
    FLStatus status = flOK;
    for (int b = firstErasableBlock; b < firstErasableBlock + numOfErasableBlocks && status == flOK; ++b) {
        const std::uint32_t sector = busOf(flash, static_cast<std::uint32_t>(b) * kEraseBlock);
        Locked erase(board::nor::eraseLock());
        // Taken after the erase lock, as the lock order demands. The pointer lets the loop give
        // the lock back and take it again, and it is destroyed before the erase lock.
        auto access = std::make_unique<Locked>(board::nor::accessLock());
        board::log(".");
        // Drops what a suspend step kept from an earlier sector; otherwise the first poll would
        // blame this one.
        board::nor::forgetEraseFailure();
        board::nor::startSectorErase(sector);
        const std::uint64_t started = board::nor::timebaseNs();
        std::uint64_t suspended = 0;
        taskDelay(2);
        access.reset();
        taskDelay(tenth);
        for (;;) {
            access = std::make_unique<Locked>(board::nor::accessLock());
            std::uint16_t oldStat = 0;
            std::uint16_t newStat = 0;
            // Asked before the chip is polled, since the reader's reset has already cleared the
            // chip's own failure status.
            if (board::nor::takeEraseFailure(&oldStat, &newStat)) {
                status = eraseFailed(flash, sector, newStat, oldStat);
                break;
            }
            const std::uint16_t s1 = board::nor::read16(sector);
            const std::uint16_t s2 = board::nor::read16(sector);
            const std::uint16_t toggled = s1 ^ s2;
            // With DQ7 high, DQ2 toggling and DQ6 still, the erase is suspended. This test must
            // come before the one for completion, which looks at DQ7 alone and would take a
            // suspended sector for an erased one.
            if ((s1 & s2 & regs::kDq7DataPolling) != 0 && (toggled & regs::kDq2SuspendToggle) != 0 &&
                (toggled & regs::kDq6Toggle) == 0) {
                // A reader suspended the erase: resume it; the suspended time does not count.
                board::nor::write16(sector, regs::kEraseResume);
                // Adds the time since the last recorded suspension; the minimum keeps the
                // difference from going below zero.
                suspended +=
                    board::nor::timebaseNs() - std::min(board::nor::timebaseNs(), board::nor::lastSuspensionNs());
                access.reset();
                taskDelay(2);
                continue;
            }
            // DQ7 reads 0 during an erase and 1 once the sector is blank.
            if ((s2 & regs::kDq7DataPolling) != 0) break;
            if ((s2 & regs::kDq5Error) != 0) {
                // As with programming, DQ7 may change together with DQ5, so a further read
                // decides.
                const std::uint16_t again = board::nor::read16(sector);
                if ((again & regs::kDq7DataPolling) == 0) {
                    status = eraseFailed(flash, sector, again, s2);
                    break;
                }
            }
            const std::uint64_t elapsed = board::nor::timebaseNs() - started;
            // With 20 s elapsed and 6 s suspended, 14 s count and polling goes on. The minimum
            // keeps the result at zero or above.
            if (elapsed - std::min(elapsed, suspended) >= kEraseLimitNs) {
                board::log("ERROR m29ewErase sector at 0x%08lX timed out\n", static_cast<unsigned long>(sector));
                recordFailure(flash, "Flash Erase Failed (timeout)");
                status = flWriteFault;
                break;
            }
            access.reset();
            taskDelay(tenth);
        }
        // Each break leaves the loop with the access lock held, so this reset cannot cut into
        // another task's access.
        board::nor::readMode(sector);
    }
    return status;
}

// With the bank count back at 0 the next identify probes the chip again.
void norMtdResetForTest() {
    g_id = Identification{};
    initVars();
    for (auto& b : bspFlashBuffers) b.clear();
}
