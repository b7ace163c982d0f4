#pragma once
// The block's run-time state, shared by its entries, its device cycle and the user-layer functions.
#include <atomic>

#include "kernel/kernel.h"
#include "profinet_io/profinet_io.h"

namespace profinet_detail {

constexpr u8 kBlinkRequested = 99;
constexpr u8 kBlinkCycles = 25;
constexpr u8 kModulePlugWrong = 10;
constexpr u8 kDeviceChars = 32;  // the Device text's buffer; 31 characters and the terminator

struct BlockState {
    char lastName[kDeviceChars] = {};
    std::atomic<u8> nameChanged{0};
    std::atomic<u8> addressChanged{0};
    u8 started = 0;
    u8 configured = 0;  // the configuration-cycle set-up ran since power-up
    std::atomic<u32> expectedIdent[DUA_SLOTS] = {};
    std::atomic<u8> blink{0};
    u8 lastConnection = 0;
    bool replugPosted = true;  // the pending re-plug's event was taken
};

BlockState& state();
const ProfinetHooks& hooks();
ProfinetIO_ram_t* ram();
ProfinetIO_nv_t* nv();
// The module code of slot 0..20 as the instrument is configured now.
u8 slotCode(u16 slot);
// Narrows the Device text to 8 bits into out (kDeviceChars bytes, terminated).
void deviceName(char* out);
// Writes Device (committed), holding the database lock when asked.
void writeDevice(const char* name);

// Holds the parameter database for writes from the stack's tasks.
class DbLock {
public:
    DbLock();
    ~DbLock();
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
};

}  // namespace profinet_detail
