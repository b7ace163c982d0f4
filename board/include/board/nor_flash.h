#pragma once
// The board's NOR flash through our own thin flash layer: three sockets "RFA" (drives 0 /startup,
// 1 /system, 2 /history), a flash record per user, and the table of identify routines. There is
// no translation layer: a user offers its flash record to the identify routines and then calls the
// record's map, read, write and erase routines directly.
//
//   FLFlash flash{};
//   flash.socket = flSocketOf(2);                      // the history region
//   for (int i = 0; i < noOfMTDs; ++i) if (mtdTable[i](&flash) == flOK) break;
//   flash.read(&flash, 0, buffer, 512, 0);            // card addresses are offsets in the region
//   flash.write(&flash, 0, data, 512, 1);
//   flash.erase(&flash, 3, 1);                         // erase block 3 of the region
//
// After identification: erasableBlockSize 128 KiB, chipSize = the region's size clipped to the
// chip, socket->window.size the same in bytes, flags with kOverwriteToZero and kAlignmentInVars,
// mtdVars pointing at the socket's M29ewMtdVars. The routines block (locks, sleeps on the kernel
// clock) and run in kernel tasks only. Every routine returns a status below.
#include <cstdint>

using FLStatus = int;
constexpr FLStatus flOK = 0;
constexpr FLStatus flWriteProtect = 19;
constexpr FLStatus flUnknownMedia = 26;
constexpr FLStatus flWriteFault = 29;
constexpr FLStatus flBadParameter = 51;

using CardAddress = std::uint32_t;  // byte offset from the start of the socket's region

struct FLWindow {
    std::uint32_t baseAddress = 0;  // bus address of the region >> 12
    std::uint32_t size = 0;         // bytes
    unsigned busWidth = 0;
    unsigned speedNs = 0;
};

struct FLSocket {
    unsigned volNo = 0;
    char name[4] = {};
    FLWindow window;
    bool cardChanged = false;
    bool remapped = false;        // set by every map and read
    bool writeProtected = false;  // never on this board; an erase refuses a protected socket
};

// The driver's variables a user finds through FLFlash::mtdVars (one area per socket).
struct M29ewMtdVars {
    std::uint32_t atomicWriteAlignment;  // 512
    std::uint32_t blockEraseLife;        // 100000
    char errorText1[50];                 // the first failure since the user last fetched the texts
    char errorText2[50];
    std::uint32_t reported;  // 1 = texts fetched; the driver stores a failure only while it is 1, then clears it
};

struct FLFlash {
    static constexpr unsigned kUnalignedWrites = 0x100;  // user: odd addresses and lengths allowed
    static constexpr unsigned kOverwriteToZero = 0x200;  // driver: programmed bytes may be programmed to 0
    static constexpr unsigned kNoVerify = 0x400;         // user: no read-back check, chip errors not reported
    static constexpr unsigned kAlignmentInVars = 0x800;  // driver: mtdVars give the atomic write alignment

    std::uint16_t type = 0;
    std::uint32_t erasableBlockSize = 0;
    std::uint32_t chipSize = 0;
    int noOfChips = 0;
    int interleaving = 0;
    unsigned flags = 0;
    void* mtdVars = nullptr;  // M29ewMtdVars*
    FLSocket* socket = nullptr;
    void* (*map)(FLFlash* flash, CardAddress address, int length) = nullptr;
    FLStatus (*read)(FLFlash* flash, CardAddress address, void* buffer, int length, int mode) = nullptr;
    FLStatus (*write)(FLFlash* flash, CardAddress address, const void* data, int length, int mode) = nullptr;
    FLStatus (*erase)(FLFlash* flash, int firstErasableBlock, int numOfErasableBlocks) = nullptr;
};

using MTDidentifyRoutine = FLStatus (*)(FLFlash* flash);
extern MTDidentifyRoutine mtdTable[];
extern int noOfMTDs;

// Registers the driver and the three sockets (once; later calls do nothing). 0.
int flRegisterComponents();
// The socket of a drive (registering first when needed); nullptr for a drive above 2.
FLSocket* flSocketOf(unsigned volNo);
void flSetWindowSize(FLSocket* socket, unsigned sizeIn4KiB);

// The driver's routines (installed by m29ewIdentify into the flash record).
FLStatus m29ewIdentify(FLFlash* flash);
void* m29ewMap(FLFlash* flash, CardAddress address, int length);
FLStatus m29ewRead(FLFlash* flash, CardAddress address, void* buffer, int length, int mode);
FLStatus m29ewWrite(FLFlash* flash, CardAddress address, const void* data, int length, int mode);
FLStatus m29ewErase(FLFlash* flash, int firstErasableBlock, int numOfErasableBlocks);

// Identification results (0 until the chip has been identified).
std::uint32_t m29ewChipSize();
std::uint32_t m29ewWriteBufferBytes();
// Processor-tick hook: gives the write time-out semaphore.
void writeTimerCallback();
// Timer-2 callback: gives the erase-suspend lock back.
void releaseEraseSuspSem(std::uint16_t arg);
