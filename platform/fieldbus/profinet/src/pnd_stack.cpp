// The device-side calls of the stack. Confirmations are given before a call returns.
#include <string>

#include "kernel/kernel.h"
#include "pnd_state.h"

namespace pnd_detail {

// Keeps the one State that both sides of the stack share, and carries out the device's calls on
// it. A typical call changes State under the lock, releases it, then confirms through the callback
// table before returning. PND_Init must come first to register that table, and PND_AddDevice
// before any plugging, which is refused otherwise. What the device stores here is what the
// controller side later reads, and the reverse. State is built on first use, so its kernel mutex
// is not created before then.
State& state() {
    static State s;
    return s;
}

// Takes the lock itself. The cyclic calls do not log, so the list does not grow with every device
// cycle.
void log(const std::string& line) {
    std::lock_guard<StackLock> g(state().lock);
    state().calls.push_back(line);
}

// Only the pointer is read under the lock; the table belongs to whoever called PND_Init and must
// outlive its use here.
const PndCallbacks* callbacks() {
    std::lock_guard<StackLock> g(state().lock);
    return state().callbacks;
}

}  // namespace pnd_detail

using namespace pnd_detail;

namespace {

std::string g_interfaceName;
constexpr u16 kCycleCounterStep = 32;  // 1 ms in 31.25 us units

// Gives, for example, "PND_PlugSubModule 2 1" for slot 2, subslot 1.
std::string slotText(const char* call, u16 slot, u16 subslot) {
    return std::string(call) + " " + std::to_string(slot) + " " + std::to_string(subslot);
}

// The plain confirmation for cyclic calls that have no data to hand back; context returns to the
// device as it was given.
void cyclicDone(void* context) {
    const PndCallbacks* cb = callbacks();
    if (cb != nullptr && cb->cyclic_cnf != nullptr) cb->cyclic_cnf(context);
}

}  // namespace

int PND_Init(const PndCallbacks* cbs, u32* error) {
    {
        std::lock_guard<StackLock> g(state().lock);
        state().callbacks = cbs;
        state().added = false;
        // Plugged submodules and ARs are dropped without pull or close callbacks. Recorded alarms
        // and calls stay.
        state().submodules.clear();
        state().ars.clear();
    }
    log("PND_Init");
    if (error != nullptr) *error = 0;
    return 1;
}

int PND_AddDevice(const PndDeviceParams& p, u32* physicalDevice, u32* error) {
    {
        std::lock_guard<StackLock> g(state().lock);
        State& s = state();
        s.stationName = p.stationName != nullptr ? p.stationName : "";
        s.deviceType = p.deviceType != nullptr ? p.deviceType : "";
        s.orderPrefix = p.orderPrefix != nullptr ? p.orderPrefix : "";
        s.interfaceName = p.interfaceName != nullptr ? p.interfaceName : "";
        // This copies the caller's text pointers too, so the four lines after it must follow: they
        // aim the pointers at State's own copies, and the caller may then free its strings.
        s.params = p;
        s.params.stationName = s.stationName.c_str();
        s.params.deviceType = s.deviceType.c_str();
        s.params.orderPrefix = s.orderPrefix.c_str();
        s.params.interfaceName = s.interfaceName.c_str();
        s.added = true;
    }
    log("PND_AddDevice " + std::string(p.stationName != nullptr ? p.stationName : ""));
    pnd_dcp_start();
    *physicalDevice = 1;
    if (error != nullptr) *error = 0;
    return 1;
}

int PND_AddInstance(u32, u16 instance, u32* logicalDevice, u32* error) {
    log("PND_AddInstance " + std::to_string(instance));
    *logicalDevice = 1;
    if (error != nullptr) *error = 0;
    return 1;
}

int PND_PlugSubModule(u32, u32, u16 slot, u16 subslot, u32 moduleIdent, u32 submoduleIdent, u16 inputLength,
                      u16 outputLength, u32* error) {
    log(slotText("PND_PlugSubModule", slot, subslot));
    bool ok;
    {
        std::lock_guard<StackLock> g(state().lock);
        // Refused before PND_AddDevice or when the place is taken; the submodule already there is
        // kept.
        ok = state().added && state().submodules.count(key(slot, subslot)) == 0;
        if (ok) {
            SubmoduleState& m = state().submodules[key(slot, subslot)];
            m.info = {slot, subslot, moduleIdent, submoduleIdent, inputLength, outputLength};
        }
    }
    // The return value is 1 even for a refusal, so the outcome is told only by *error and
    // plug_cnf.
    if (error != nullptr) *error = ok ? 0 : 1;
    const PndCallbacks* cb = callbacks();
    if (cb != nullptr && cb->plug_cnf != nullptr) cb->plug_cnf(ok ? 1 : 0);
    return 1;
}

int PND_PullSubModule(u32, u32, u16 slot, u16 subslot, u32* error) {
    log(slotText("PND_PullSubModule", slot, subslot));
    bool ok;
    {
        std::lock_guard<StackLock> g(state().lock);
        // Erasing also drops the submodule's cyclic data and status bytes, so plugging it again
        // starts from the defaults. Pulling an empty place gives error 1.
        ok = state().submodules.erase(key(slot, subslot)) == 1;
    }
    if (error != nullptr) *error = ok ? 0 : 1;
    const PndCallbacks* cb = callbacks();
    if (cb != nullptr && cb->pull_cnf != nullptr) cb->pull_cnf(ok ? 1 : 0);
    return 1;
}

int PND_Get_Input_Apdu_Status(u32, void* context) {
    u8 status;
    {
        std::lock_guard<StackLock> g(state().lock);
        status = state().inputApduStatus;
    }
    const PndCallbacks* cb = callbacks();
    if (cb != nullptr && cb->get_input_apdu_cnf != nullptr) cb->get_input_apdu_cnf(context, status);
    return 1;
}

int PND_Get_Input(u32, u16 slot, u16 subslot, void* context) {
    std::vector<u8> data;
    u8 iops = 0;
    bool found;
    {
        std::lock_guard<StackLock> g(state().lock);
        auto it = state().submodules.find(key(slot, subslot));
        // Empty data counts as nothing written by the controller yet.
        found = it != state().submodules.end() && !it->second.fromController.empty();
        if (found) {
            // Copied because the callback runs without the lock, when write_output could replace
            // the original. The pointer passed on is valid only during the callback.
            data = it->second.fromController;
            iops = it->second.controllerIops;
        }
    }
    const PndCallbacks* cb = callbacks();
    if (found && cb != nullptr && cb->get_input_cnf != nullptr) {
        cb->get_input_cnf(context, slot, subslot, data.data(), static_cast<u16>(data.size()), iops);
    } else {
        // Without data the call is still confirmed, so the device is not left waiting.
        cyclicDone(context);
    }
    return 1;
}

int PND_Get_Output_Iocs(u32, u16, u16, void* context) {
    cyclicDone(context);
    return 1;
}

int PND_Set_Input_Iocs(u32, u16 slot, u16 subslot, u8 iocs, void* context) {
    {
        std::lock_guard<StackLock> g(state().lock);
        auto it = state().submodules.find(key(slot, subslot));
        // Shown in the captured cyclic frame for submodules with an output length. An unknown
        // submodule is ignored but still confirmed.
        if (it != state().submodules.end()) it->second.deviceIocs = iocs;
    }
    cyclicDone(context);
    return 1;
}

int PND_Set_Output(u32, u16 slot, u16 subslot, const u8* data, u16 length, u8 iops, void* context) {
    {
        std::lock_guard<StackLock> g(state().lock);
        auto it = state().submodules.find(key(slot, subslot));
        if (it != state().submodules.end()) {
            it->second.toController.assign(data, data + length);
            it->second.deviceIops = iops;
            // From here on read_input succeeds for this submodule, even if length was 0.
            it->second.sent = true;
        }
    }
    cyclicDone(context);
    return 1;
}

int PND_Set_Output_Apdu_Status(u32 ar, u8 status, void* context) {
    {
        std::lock_guard<StackLock> g(state().lock);
        auto it = state().ars.find(ar);
        if (it != state().ars.end()) {
            ArState& a = it->second;
            a.outputApduStatus = status;
            // Wraps by design of the cast: 65504 + 32 = 65536 becomes 0.
            a.cycleCounter = static_cast<u16>(a.cycleCounter + kCycleCounterStep);
            // Runs under the lock, so the frame shows the submodules as they stand at the end of
            // this cycle.
            captureCyclic(a, state().submodules, a.cycleCounter);
        }
    }
    cyclicDone(context);
    return 1;
}

int PND_Alarm_Process(u32, u32, u16 slot, u16 subslot, const u8* data, u16 length, u16 usi, u32* error) {
    log(slotText("PND_Alarm_Process", slot, subslot));
    {
        std::lock_guard<StackLock> g(state().lock);
        State& st = state();
        // Recorded whether or not an AR is open; only the captured frame needs both an AR and a
        // plugged submodule.
        st.alarms.push_back({slot, subslot, usi, std::vector<u8>(data, data + length)});
        const auto m = st.submodules.find(key(slot, subslot));
        if (!st.ars.empty() && m != st.submodules.end()) {
            // The map is ordered by number, so this is the open AR with the lowest one.
            ArState& a = st.ars.begin()->second;
            captureAlarm(a, m->second, usi, data, length, a.alarmSequence);
            // Keeps 15 bits: after 0x7FFF comes 0. It advances even when no capture file is open.
            a.alarmSequence = static_cast<u16>((a.alarmSequence + 1) & 0x7FFF);
        }
    }
    if (error != nullptr) *error = 0;
    return 1;
}

int PND_ArAbort(u32 ar, u32* error) {
    log("PND_ArAbort " + std::to_string(ar));
    // ar_closed_ind runs before this returns. An unknown AR is passed over and still reported as
    // success.
    pnd_ctrl::close_ar(ar);
    if (error != nullptr) *error = 0;
    return 1;
}

int PND_Stop(u32* error) {
    log("PND_Stop");
    if (error != nullptr) *error = 0;
    return 1;
}

int PND_Exit(u32* error) {
    log("PND_Exit");
    {
        std::lock_guard<StackLock> g(state().lock);
        // Further plugging is refused until PND_AddDevice runs again. Callbacks, submodules and
        // ARs stay until PND_Init.
        state().added = false;
    }
    if (error != nullptr) *error = 0;
    return 1;
}

void OsWait_ms(u32 ms) {
    const u32 rate = static_cast<u32>(sysClkRateGet());
    // Rounds up so the wait is not cut short: at 60 ticks a second, 20 ms gives (1200 + 999) /
    // 1000 = 2 ticks.
    const u32 ticks = (ms * rate + 999) / 1000;
    // A wait of 0 ms still gives up the processor for one tick.
    taskDelay(static_cast<int>(ticks == 0 ? 1 : ticks));
}

// The pointer holds only until the next HW_setInterfaceName. This name is separate from the one in
// State.
const char* HW_getInterfaceName() { return g_interfaceName.c_str(); }
void HW_setInterfaceName(const char* name) { g_interfaceName = name != nullptr ? name : ""; }
