#pragma once
// The stack's state, shared by the device-side calls and the controller side.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "profinet/pnd.h"
#include "profinet/pnd_controller.h"

namespace pnd_detail {

struct SubmoduleState {
    pnd_ctrl::Submodule info;
    std::vector<u8> toController;  // last data the device sent
    u8 deviceIops = 0;
    u8 deviceIocs = 0x80;
    bool sent = false;
    std::vector<u8> fromController;
    u8 controllerIops = 0;
};

struct ArState {
    void* userContext = nullptr;
    u8 outputApduStatus = 0;
    u8 controllerMac[6] = {};
    u16 cycleCounter = 0;
    u16 alarmSequence = 0;
};

// The stack's lock: a kernel mutex, so waits go through the kernel clock.
class StackLock {
public:
    StackLock() : sem_(semMCreate(SEM_Q_FIFO)) {}
    void lock() { semTake(sem_, WAIT_FOREVER); }
    void unlock() { semGive(sem_); }

private:
    SEM_ID sem_;
};

// The device has one port.
inline constexpr u16 kLldpPorts = 1;

struct LldpPort {
    bool configured = false;
    LldpPortData data{};
    std::vector<LldpPeerData> peers;
};

struct State {
    StackLock lock;  // never held while a callback runs
    const PndCallbacks* callbacks = nullptr;
    bool added = false;
    std::string stationName, deviceType, orderPrefix, interfaceName;
    PndDeviceParams params{};
    std::map<u32, SubmoduleState> submodules;  // key slot << 16 | subslot
    std::map<u32, ArState> ars;
    u32 nextAr = 1;
    u8 inputApduStatus = 0x35;  // run, valid, primary
    std::vector<pnd_ctrl::Alarm> alarms;
    std::vector<std::string> calls;
    LldpPort lldp[kLldpPorts];
};

State& state();
inline u32 key(u16 slot, u16 subslot) { return static_cast<u32>(slot) << 16 | subslot; }
void log(const std::string& line);
// The callbacks, read under the lock.
const PndCallbacks* callbacks();
// The board's MAC address; null before start-up gives it.
const u8* deviceMac();

// Real-time frames to a capture file (empty path: none); called with the lock held.
bool captureOpen(const std::string& path);
void captureCyclic(const ArState& ar, const std::map<u32, SubmoduleState>& submodules, u16 cycleCounter);
void captureAlarm(const ArState& ar, const SubmoduleState& m, u16 usi, const u8* data, u16 length, u16 sequence);

}  // namespace pnd_detail
