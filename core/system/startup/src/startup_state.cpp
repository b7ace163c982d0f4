// The start-up module's global state and its small routines: restart, fitted-module listing and the
// storm protection hook.
#include <cstdio>

#include "board/watchdog.h"
#include "startup/app_start.h"

u8 g_macAddress[6];
u32 g_macAddress_ul = 0;
u16 g_fs_serial = 0;
std::atomic<u8> c_in_diagnostics_mode{0};
std::atomic<u8> g_broadcastStormActive{0};

namespace {

constexpr int kRebootDelayTicks = 300;
// The I/O task reads every slot's identity, as often as accepting its module takes, within this
// (about a second after it has loaded the clock). A host that holds the I/O task up may leave
// identities unread after it; the listing waits for them that much longer at most, so a backplane
// that never answers cannot hold it.
constexpr int kModuleIdentityWaitTicks = 120;
constexpr int kModuleIdentityLateTicks = 60 * 10;

int (*g_slotCount)() = nullptr;
int (*g_moduleType)(int) = nullptr;
bool (*g_identityRead)(int) = nullptr;

bool everyIdentityRead(int slots) {
    for (int slot = 0; slot < slots; ++slot) {
        if (g_identityRead != nullptr && !g_identityRead(slot)) return false;
    }
    return true;
}

}  // namespace

bool mac_address_valid() { return g_macAddress_ul != 0 && g_macAddress_ul != 0xFFFFFFFFu; }

void rebootProduct() {
    std::printf("Rebooting System...\n");
    std::fflush(stdout);
    taskDelay(kRebootDelayTicks);
    sysQuillmereWatchdogResetNow();
    for (;;) taskDelay(kRebootDelayTicks);
}

void set_io_module_query(int (*slot_count)(), int (*module_type)(int slot), bool (*identity_read)(int slot)) {
    g_slotCount = slot_count;
    g_moduleType = module_type;
    g_identityRead = identity_read;
}

void IOModulesFitted() {
    const int slots = g_slotCount != nullptr ? g_slotCount() : 0;
    // Listed once every slot's identity has been read (at once with no slots to read).
    for (int waited = 0; waited < kModuleIdentityWaitTicks + kModuleIdentityLateTicks && !everyIdentityRead(slots);
         ++waited) {
        taskDelay(1);
    }
    std::printf("\nIO MODULES FOUND TO BE FITTED :-\n\n");
    for (int slot = 0; slot < slots; ++slot) {
        std::printf("IO MODULE : %d Type : %d\n", slot, g_moduleType != nullptr ? g_moduleType(slot) : 0);
    }
    std::printf("\n");
}

void etherRateProtection(int flag) { g_broadcastStormActive.store(flag != 0 ? 1 : 0); }
