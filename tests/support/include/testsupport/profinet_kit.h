#pragma once
// The ProfinetIO block and its device task over the in-process stack, in manual time, with the
// instrument around it faked (network settings, expected modules, channel alarms): for tests and
// benchmarks. The task "PDUA" runs one loop per system tick.
#include <string>
#include <vector>

#include "profinet/pnd_controller.h"
#include "profinet_io/profinet_io.h"

namespace pn_kit {

struct Fake {
    u32 address = 0x0A000002;  // 10.0.0.2
    u32 mask = 0xFFFFFF00;
    u32 gateway = 0x0A000001;
    bool dhcp = false;
    u8 codes[16] = {};  // expected module code per I/O slot
    bool alarm[21][16][2] = {};
    std::vector<std::string> networkWrites;  // "ip mask gateway flag"
};
Fake& fake();

ProfinetIO_ram_t* ram();
ProfinetIO_nv_t* nv();

// A cold-started block on interface "veth-pn0" over a new stack; false when the database lock
// cannot be made. `channels`, when given, fills the hook entries the instrument's own code serves.
bool install(void (*channels)(ProfinetHooks* hooks) = nullptr);
// Ends the device task and forgets the hooks and the interface.
void uninstall();
// Loops of the device task alone.
bool taskLoops(int count);
// One engine device cycle under the database lock, then one loop of the device task.
bool cycle(int count = 1);
// The configuration cycle's set-up, then device cycles until the device runs.
bool startDevice();
// An AR from controller "plc-1"; 0 when refused.
u32 openAr(const std::vector<pnd_ctrl::ExpectedModule>& expected = {});

}  // namespace pn_kit
