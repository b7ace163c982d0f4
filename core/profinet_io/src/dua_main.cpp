// Task "PDUA": start, stop and re-plug the device, and the cyclic exchange with connected ARs.
#include <cstring>

#include "base/be.h"
#include "dua_internal.h"
#include "kernel/kernel.h"
#include "param/rules.h"
#include "profinet_io/profinet_io.h"

namespace dua_detail {

// Runs the device task: DuaMain wakes every 10 ms and calls DuaRunOnce, which handles one posted
// event and then, while the state is DUA_RUNNING, exchanges data with the connected ARs. Start
// builds and plugs the entries before the state becomes running; stop takes them down in the
// reverse direction and ends in DUA_STOPPED. Plug, pull and cyclic calls to the stack are made
// synchronous here: each arms a shared flag, makes the call and waits for a confirmation to change
// the flag. There is one flag of each kind, so such calls must follow one another and not overlap.
std::atomic<u8> gbyNewInputsInd{0};
std::atomic<u8> g_waitByte{0};
std::atomic<u8> g_completion{0};
std::atomic<u8> g_inputApduStatus{0};
u32 g_logicalDevice = 0;

// The load after the loop catches a flag that changed during the last 10 ms sleep, which would
// otherwise count as a timeout.
bool waitWhile(std::atomic<u8>& flag, u8 waiting) {
    for (int step = 0; step < 100; ++step) {
        if (flag.load() != waiting) return true;
        OsWait_ms(10);
    }
    return flag.load() != waiting;
}

}  // namespace dua_detail

using namespace dua_detail;

namespace {

constexpr u8 kApduProviderRun = 0x10;
constexpr u16 kChannelDiagnosisUsi = 0x8000;
constexpr int kExchangeEvery = 7;  // loop iterations between cyclic exchanges of a connected AR
std::atomic<u8> g_exit{0};
int g_loopCount = 0;
u8 g_replugCode = 0;

// A cyclic call whose confirmation sets the completion byte; false when none came.
template <typename Call>
bool cyclic(Call call) {
    // The flag is cleared before the call, because a confirmation that arrives while the call is
    // still returning would otherwise be wiped out and waited for in vain.
    g_completion.store(0);
    // A call that returns 0 was not accepted and brings no confirmation, so the flag is set here
    // to spare the task the full second of waiting.
    if (call() == 0) g_completion.store(1);
    return waitWhile(g_completion, 0);
}

// The entry's length goes to one direction and the other gets 0: a 4 byte input entry is plugged
// with in = 4 and out = 0. The result is true only if the flag left 1 in time and left it as 0,
// since 2 reports a failed plug.
bool plugEntry(const DuaEntry& e) {
    // Armed before the request, so that a quick confirmation is not overwritten by the waiting
    // value.
    g_waitByte.store(1);
    const u16 in = e.direction == DUA_DIRECTION_INPUT ? e.length : 0;
    const u16 out = e.direction == DUA_DIRECTION_OUTPUT ? e.length : 0;
    u32 error = 0;
    if (PND_PlugSubModule(g_logicalDevice, e.api, e.slot, e.subslot, e.moduleIdent, e.submoduleIdent, in, out,
                          &error) == 0) {
        return false;
    }
    return waitWhile(g_waitByte, 1) && g_waitByte.load() == 0;
}

// Works like plugEntry and shares its flag; api, slot and subslot are enough to name the
// submodule.
bool pullEntry(const DuaEntry& e) {
    g_waitByte.store(1);
    u32 error = 0;
    if (PND_PullSubModule(g_logicalDevice, e.api, e.slot, e.subslot, &error) == 0) return false;
    return waitWhile(g_waitByte, 1) && g_waitByte.load() == 0;
}

bool setLldp() {
    return WSE_LLDP_SetDescription_Req(0, 1, "PROF port:1", "SDR Profinet IO-Device stack", "IO Device") != 0 &&
           WSE_LLDP_SetPortConfig_Req(0, 1, 3, 1, 23, "port-001", 7) != 0 &&
           WSE_LLDP_SetPortConfig_Req(0, 1, 2, 1, 3, "port-001", 7) != 0;
}

// The order matters: loading the configuration builds the entries, initialising the stack yields
// g_logicalDevice, and plugging needs both. The state becomes DUA_RUNNING only when each step
// succeeded, which keeps DuaRunOnce from exchanging data with a half-built device.
void start() {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    c.state.store(DUA_STARTING);
    ProfinetIO_load_configuration(&c);
    if (!DuaInitProfinetStackDevice() || !DuaPlugConfiguration() || !setLldp()) return;
    c.state.store(DUA_RUNNING);
}

// The submodules are pulled between PND_Stop and PND_Exit, while the stack can still confirm each
// pull. Reaching DUA_STOPPED is what lets ProfinetIO_device_execute post the next start, so a stop
// for a changed name or address turns into a restart.
void stop() {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    c.state.store(DUA_STOPPING);
    u32 error = 0;
    if (PND_Stop(&error) == 0 || !DuaPullConfiguration() || PND_Exit(&error) == 0) return;
    clearArs();
    c.state.store(DUA_STOPPED);
}

void abortArs() {
    for (DuaAr& ar : g_ars) {
        u32 error = 0;
        // Read once, so that the handle tested is the handle aborted even if the AR closes in
        // between.
        const u32 handle = ar.handle.load();
        if (handle != 0) PND_ArAbort(handle, &error);
    }
}

// An AR in state 1 or 2 gets its first data at once and moves to state 3. From then on it is
// served when the loop count is a multiple of 7, roughly every 70 ms plus the time of the calls
// themselves. The count advances once per pass and not per AR, so two ARs in state 3 fall due in
// the same pass.
void exchange() {
    ++g_loopCount;
    for (DuaAr& ar : g_ars) {
        if (ar.handle.load() == 0) continue;
        const u8 state = ar.state.load();
        if (state == 1 || state == 2) {
            DuaSetOutputDataToNetwork();
            ar.state.store(3);
        } else if (state == 3 && g_loopCount % kExchangeEvery == 0) {
            if (gbyNewInputsInd.load() != 0) DuaGetInputDataFromNetwork();
            DuaSetOutputDataToNetwork();
            DuaSetAlarmsToNetwork();
        }
    }
}

}  // namespace

bool DuaInitProfinetStackDevice() {
    const DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    u32 error = 0;
    u32 physical = 0;
    const PndDeviceParams params{c.stationName, c.deviceType, c.vendorId, c.deviceId,    c.instance,
                                 c.ip,          c.mask,       c.gateway,  c.orderPrefix, c.interfaceName};
    // Each call needs what the one before it produced: the instance is added to the physical
    // device, and its handle g_logicalDevice is what plug, pull and alarm calls use later. The
    // chain stops at the first failure.
    return PND_Init(&g_callbacks, &error) != 0 && PND_AddDevice(params, &physical, &error) != 0 &&
           PND_AddInstance(physical, c.instance, &g_logicalDevice, &error) != 0;
}

bool DuaPlugConfiguration() {
    const DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    // Stops at the first entry that fails and leaves those already plugged as they are; entries
    // with plugged 0 are gaps in a slot and are skipped.
    for (u16 n = 0; n < c.entryCount; ++n) {
        if (c.entries[n].plugged != 0 && !plugEntry(c.entries[n])) return false;
    }
    return true;
}

bool DuaPullConfiguration() {
    const DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    for (u16 n = 0; n < c.entryCount; ++n) {
        if (c.entries[n].plugged != 0 && !pullEntry(c.entries[n])) return false;
    }
    return true;
}

// Rebuilds one slot in the device task. The entries are overwritten first, so the pull works from
// c.oldEntries, the copy DuaRequestReplug took, while the plug works from the new contents. For
// DUA_PULL_THEN_PLUG the old submodules must go before the new ones can take the same subslots.
void DuaUserPlugPull() {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    const u8 request = c.plugRequest.load();
    DuaEntry* slotEntries = &c.entries[c.replugFirstEntry];
    // The engine reads the entries under the database lock; the slot changes shape only inside it.
    semTake(g_ParameterDBSem, WAIT_FOREVER);
    DuaBuildSlot(slotEntries, static_cast<u16>(c.replugFirstEntry / DUA_SUBSLOTS), g_replugCode, request);
    semGive(g_ParameterDBSem);
    if (request == DUA_PULL || request == DUA_PULL_THEN_PLUG) {
        for (const DuaEntry& e : c.oldEntries) {
            if (e.plugged != 0) pullEntry(e);
        }
    }
    if (request == DUA_PLUG || request == DUA_PULL_THEN_PLUG) {
        for (u16 i = 0; i < DUA_SUBSLOTS; ++i) {
            if (slotEntries[i].plugged != 0) plugEntry(slotEntries[i]);
        }
    }
    // Cleared last, because the device cycle leaves the slot alone while a request is pending.
    c.plugRequest.store(DUA_PLUG_NONE);
}

// Runs in the device cycle and hands the slot over to the task. The request is stored last: the
// task reads it first, and by then the old entries, the first index and the code must be in place.
void DuaRequestReplug(u16 slot, u8 code, u8 request) {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    const u16 first = static_cast<u16>(slot * DUA_SUBSLOTS);
    for (u16 i = 0; i < DUA_SUBSLOTS; ++i) copyEntry(c.oldEntries[i], c.entries[first + i]);
    c.replugFirstEntry = first;
    g_replugCode = code;
    c.plugRequest.store(request);
}

void DuaGetInputDataFromNetwork() {
    const DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    // Cleared before reading, so that an indication arriving during the reads stays set and causes
    // another round.
    gbyNewInputsInd.store(0);
    u8 firstStatus = 0;
    bool first = true;
    for (DuaAr& ar : g_ars) {
        const u32 handle = ar.handle.load();
        if (handle == 0) continue;
        cyclic([&] { return PND_Get_Input_Apdu_Status(handle, &ar); });
        // The status of the first connected AR decides for the whole round; the second AR's status
        // is requested but does not replace it.
        if (first) firstStatus = g_inputApduStatus.load();
        first = false;
    }
    const u32 handle = g_ars[0].handle.load() != 0 ? g_ars[0].handle.load() : g_ars[1].handle.load();
    // Data is fetched only if the provider's run bit is set: a status of 0x35 passes, since 0x35 &
    // 0x10 is 0x10, while 0x25 does not.
    if ((firstStatus & kApduProviderRun) != 0) {
        for (u16 n = 0; n < c.entryCount; ++n) {
            const DuaEntry& e = c.entries[n];
            if (e.plugged == 0 || e.direction != DUA_DIRECTION_OUTPUT) continue;
            // Directions are seen from the controller: an output submodule's data comes in from
            // the network, so it is read with the stack's input call. Input submodules are asked
            // for the consumer status below.
            cyclic([&] { return PND_Get_Input(handle, e.slot, e.subslot, nullptr); });
        }
    }
    for (u16 n = 0; n < c.entryCount; ++n) {
        const DuaEntry& e = c.entries[n];
        if (e.plugged == 0 || e.direction != DUA_DIRECTION_INPUT) continue;
        cyclic([&] { return PND_Get_Output_Iocs(handle, e.slot, e.subslot, nullptr); });
    }
}

// Output submodules report a good consumer status, and input submodules send their value with the
// provider status kept in the entry. The submodule calls use the first connected AR's handle,
// whereas the APDU status at the end goes to each connected AR.
void DuaSetOutputDataToNetwork() {
    const DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    const u32 handle = g_ars[0].handle.load() != 0 ? g_ars[0].handle.load() : g_ars[1].handle.load();
    for (u16 n = 0; n < c.entryCount; ++n) {
        const DuaEntry& e = c.entries[n];
        if (e.plugged == 0) continue;
        if (e.direction == DUA_DIRECTION_OUTPUT) {
            cyclic([&] { return PND_Set_Input_Iocs(handle, e.slot, e.subslot, DUA_IOPS_GOOD, nullptr); });
        } else {
            u8 data[4] = {};
            DuaValueBytes(e.value.load(), e.length, data);
            cyclic([&] { return PND_Set_Output(handle, e.slot, e.subslot, data, e.length, e.status.load(), nullptr); });
        }
    }
    for (DuaAr& ar : g_ars) {
        const u32 h = ar.handle.load();
        if (h != 0) cyclic([&] { return PND_Set_Output_Apdu_Status(h, 0x35, nullptr); });
    }
}

// The payload is three big-endian words, six bytes in all: 80 00 EE 00 10 00. The slot and subslot
// tell alarms apart, as the payload is the same for each.
void DuaSendProcessAlm(const DuaEntry& e) {
    u8 data[6];
    store_be<u16>(data, 0x8000);      // channel number
    store_be<u16>(data + 2, 0xEE00);  // channel properties
    store_be<u16>(data + 4, 0x1000);  // error type
    u32 error = 0;
    PND_Alarm_Process(g_logicalDevice, 0, e.slot, e.subslot, data, sizeof data, kChannelDiagnosisUsi, &error);
}

void DuaSetAlarmsToNetwork() {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    for (u16 n = 0; n < c.entryCount; ++n) {
        DuaEntry& e = c.entries[n];
        if (e.plugged == 0 || !DuaValidateIndexes(e.slot, e.subslot)) continue;
        for (DuaAlarm& a : e.alarm) {
            // An alarm goes out once per activation: sent holds it back until updateAlarms finds
            // it inactive and clears both flags.
            if (a.active.load() == 0 || a.sent.load() != 0) continue;
            DuaSendProcessAlm(e);
            a.sent.store(1);
        }
    }
}

void DuaRunOnce() {
    DuaDeviceConfiguration& c = g_DuaDeviceConfiguration;
    switch (gwEvent.load()) {
        case DUA_EVENT_START: start(); break;
        case DUA_EVENT_STOP: stop(); break;
        case DUA_EVENT_REPLUG: DuaUserPlugPull(); break;
        case DUA_EVENT_ABORT: abortArs(); break;
        case DUA_EVENT_EXIT: g_exit.store(1); break;
        default: break;
    }
    // Cleared after the handler has run, so DuaSetEvent refuses new events while one is being
    // handled and its callers must try again.
    gwEvent.store(DUA_EVENT_NONE);
    if (g_exit.load() == 0 && c.state.load() == DUA_RUNNING) exchange();
}

void DuaMain(DuaDeviceConfiguration* configuration) {
    clearArs();
    g_exit.store(0);
    while (g_exit.load() == 0) {
        OsWait_ms(10);
        DuaRunOnce();
    }
    // The loop has ended, so nothing in this task touches the entries any more when the buffer is
    // freed.
    configuration->state.store(DUA_ENDED);
    DuaReleaseBuffer(*configuration);
}
