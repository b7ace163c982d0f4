/*
 * Gives access to the history flash through the first entry of mtdTable that recognises the chip
 * on a socket. The constructor copies geometry and abilities from the filled-in FLFlash and sets
 * valid_ last; reads, writes and erases are refused without it. Reads use the driver's read
 * routine if there is one and otherwise copy from the mapped window. Writes take a lock, because
 * verification is switched by a flag in the FLFlash that they share.
 */
#include "hffs/hffs_mtd_socket.h"

#include <cstdio>
#include <cstring>

#include "hffs/hffs_services.h"

// Clears the structure, binds the socket and tries the drivers in table order; the first to answer
// flOK wins and has filled in the rest.
bool HffsMtdVxTffsSkt::identify(FLFlash* flash, unsigned socketNumber) {
    *flash = FLFlash{};
    flash->socket = flSocketOf(socketNumber);
    if (flash->socket == nullptr) return false;
    for (int i = 0; i < noOfMTDs; ++i) {
        if (mtdTable[i](flash) == flOK) return true;
    }
    return false;
}

// Probes with a scratch structure, so it can be asked before any device object exists.
HffsStatus HffsMtdVxTffsSkt::checkHistoryFlashExists(unsigned socketNumber) {
    FLFlash scratch{};
    if (!identify(&scratch, socketNumber)) return hffsNoFlash;
    // The product is taken in 64 bits: two chips of 0x80000000 bytes would come out as 0 in 32
    // bits and look like no flash.
    return std::uint64_t{scratch.chipSize} * static_cast<std::uint64_t>(scratch.noOfChips) != 0 ? hffsOk : hffsNoFlash;
}

// Each early return leaves valid_ unset, which is how a failed identification reaches initMtd()
// and the access methods as hffsNoFlash.
HffsMtdVxTffsSkt::HffsMtdVxTffsSkt(HffsDriveServices* drive, unsigned socketNumber) : HffsMtdBase(drive) {
    if (!identify(&flash_, socketNumber)) return;
    // The test for zero has to come first, since the remainder divides by the block size. The
    // window must hold a whole number of blocks.
    if (flash_.erasableBlockSize == 0 || flash_.socket->window.size % flash_.erasableBlockSize != 0) return;
    blockSize_ = flash_.erasableBlockSize;
    blockCount_ = flash_.chipSize / flash_.erasableBlockSize;
    overwriteToZero_ = (flash_.flags & FLFlash::kOverwriteToZero) != 0;
    if (flash_.mtdVars != nullptr) {
        const auto* vars = static_cast<const M29ewMtdVars*>(flash_.mtdVars);
        // The alignment field counts only when the driver's flag says it is filled in; otherwise
        // the value is 0.
        atomicWriteAlignSize_ = (flash_.flags & FLFlash::kAlignmentInVars) != 0
                                    ? static_cast<u16>(vars->atomicWriteAlignment & 0xFFFFU)
                                    : 0;
        blockEraseLife_ = vars->blockEraseLife;
    }
    flash_.flags |= FLFlash::kUnalignedWrites;
    reentrantReads_ = flash_.read != nullptr;
    std::printf(reentrantReads_ ? "\nRe-entrant MTD reads supported\n" : "\nRe-entrant MTD reads NOT supported\n");
    valid_ = true;
}

HffsStatus HffsMtdVxTffsSkt::readBytes(u32 address, u32 length, u8* buffer) {
    if (!valid_) return hffsNoFlash;
    if (reentrantReads_) {
        return flash_.read(&flash_, address, buffer, static_cast<int>(length), 0) == flOK ? hffsOk : hffsReadFailed;
    }
    // Without a read routine the bytes are copied out of the mapped window. A driver that has no
    // map routine either ends in hffsReadFailed.
    const void* window = flash_.map != nullptr ? flash_.map(&flash_, address, static_cast<int>(length)) : nullptr;
    if (window == nullptr) return hffsReadFailed;
    std::memcpy(buffer, window, length);
    return hffsOk;
}

HffsStatus HffsMtdVxTffsSkt::write(const u8* buffer, u32 address, u32 length, bool verify) {
    if (!valid_) return hffsNoFlash;
    FLStatus status = flOK;
    {
        // The flag and the write belong under one lock: between them another task could otherwise
        // change the flag, and this write would run with the wrong verification.
        HffsSema4Guard guard(writeLock_);
        if (verify) {
            flash_.flags &= ~FLFlash::kNoVerify;
        } else {
            flash_.flags |= FLFlash::kNoVerify;
        }
        status = flash_.write(&flash_, address, buffer, static_cast<int>(length), 1);
        // Leaves verification on as the resting state, whatever this write asked for.
        flash_.flags &= ~FLFlash::kNoVerify;
    }
    if (status == flOK) return hffsOk;
    // A verified write that failed, or a write fault, leaves the flash in an unknown state.
    if (verify || status == flWriteFault) hffs_CriticalError();
    return hffsWriteFailed;
}

HffsStatus HffsMtdVxTffsSkt::blockErase(u32 address) {
    if (!valid_) return hffsNoFlash;
    // The driver wants a block number, not an address: 0x60000 with blocks of 0x20000 is block 3.
    // valid_ guarantees that the divisor is not 0.
    return flash_.erase(&flash_, static_cast<int>(address / blockSize_), 1) == flOK ? hffsOk : hffsEraseFailed;
}

// Hands out the driver's error texts once. After that reported is 1 and callers get empty strings
// for as long as it stays set. Both buffers need room for kErrorTextSize characters.
void HffsMtdVxTffsSkt::getErrorStrings(char* text1, char* text2) {
    text1[0] = '\0';
    text2[0] = '\0';
    auto* vars = static_cast<M29ewMtdVars*>(flash_.mtdVars);
    if (!valid_ || vars == nullptr || vars->reported != 0) return;
    // The precision limits the copy to the size of the field, so a text that fills it without a
    // terminator is not read past its end.
    std::snprintf(text1, kErrorTextSize, "%.*s", static_cast<int>(sizeof vars->errorText1), vars->errorText1);
    std::snprintf(text2, kErrorTextSize, "%.*s", static_cast<int>(sizeof vars->errorText2), vars->errorText2);
    vars->reported = 1;
}
