#pragma once
// The history flash on one socket of the board's flash layer: the socket's flash record is offered
// to the identify routines, and its read, write and erase routines are called directly (no
// translation layer). The routines block on the kernel clock: use from kernel tasks.
#include "board/nor_flash.h"
#include "hffs/hffs_mtd.h"
#include "hffs/hffs_sema4.h"

class HffsMtdVxTffsSkt : public HffsMtdBase {
public:
    // hffsOk when an identify routine accepts the socket and it has a non-zero size, else hffsNoFlash.
    static HffsStatus checkHistoryFlashExists(unsigned socketNumber);

    HffsMtdVxTffsSkt(HffsDriveServices* drive, unsigned socketNumber);

    HffsStatus readBytes(u32 address, u32 length, u8* buffer) override;
    HffsStatus blockErase(u32 address) override;
    void getErrorStrings(char* text1, char* text2) override;

private:
    static bool identify(FLFlash* flash, unsigned socketNumber);
    HffsStatus write(const u8* buffer, u32 address, u32 length, bool verify) override;

    FLFlash flash_{};
    // Writes of the collector and of file writers each set and clear the no-verify flag.
    HffsSema4 writeLock_;
};
