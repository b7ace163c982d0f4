// A slave instance's cycle: ping, loopback, its settings into the device task, the search and the
// statistics.
#include <cmath>
#include <cstring>

#include "block_state.h"
#include "master/mc_device.h"
#include "master_block/profiles.h"
#include "shell/console_out.h"
#include "slave/net_settings.h"

namespace mbdevice {

namespace {

constexpr u16 kIdentRegister = 122;
constexpr u32 kIdentTimeoutMs = 1000;
enum SearchResult : u8 {
    RESULT_SEARCHING = 0,
    RESULT_AVAILABLE = 1,
    RESULT_UNAVAILABLE = 2,
    RESULT_UNREACHABLE = 3,
    RESULT_ABORTED = 4
};
enum PingStatusValue : u8 { PING_IDLE = 0, PING_RUNNING = 1 };

// Gives null for a slave number without a device; slaveExecute() then does no more than the ping.
mc_deviceRunnable* deviceOf(u8 slave) {
    return slave < mc_deviceRunnable::numberOfDevices() ? mc_deviceRunnable::getDevice(slave) : nullptr;
}

// The status hook takes no slave, so a ping already running elsewhere makes this one wait with
// ram->ping still at 1. Once its own ping has started, the first status other than running clears
// the request.
void ping(SlaveState& s, ModbusDevice_ram_t* ram) {
    if (ram->ping != 1 || hooks().ping_status == nullptr || hooks().ping_initiate == nullptr) return;
    const u8 status = hooks().ping_status();
    if (!s.pingRunning) {
        if (status != PING_RUNNING) {
            hooks().ping_initiate(s.host);
            s.pingRunning = true;
        }
    } else if (status != PING_RUNNING) {
        ram->ping = 0;
        s.pingRunning = false;
    }
}

// One request gives one test. The request flag is cleared together with the finished transaction;
// left set, it would start another test in the next cycle.
void loopback(SlaveState& s, ModbusDevice_ram_t* ram, u8 slave) {
    if (s.loopback != nullptr) {
        if (s.loopback->getStatus() != MC_PENDING) {
            release(s.loopback);
            s.loopback = nullptr;
            ram->loopback = 0;
            s.loopbackRunning = false;
        }
    } else if (ram->loopback != 0) {
        s.loopback = mc_dataLoopback::newTransaction(slave);
        s.loopbackRunning = true;
    }
}

void push(SlaveState& s, const ModbusDevice_nv_t* nv, mc_deviceRunnable& device) {
    // Negative values are raised to 0 before the cast, since converting a negative float to an
    // unsigned type is undefined. Fractions are cut: 350.9 becomes 350.
    const u32 timeout = static_cast<u32>(std::max(0.0f, nv->timeout.get()));
    if (!s.pushed || std::strcmp(s.host, s.pushedHost) != 0) {
        device.setAddressOrName(s.host);  // the device copies it under its host lock
        std::memcpy(s.pushedHost, s.host, sizeof s.host);
    }
    // The first pass sends every setting because pushed is still false; after that these three go
    // in only on a difference, whereas the rates, block size, retries and online flag below are
    // set each cycle.
    if (!s.pushed || s.pushedUnit != nv->unit_id) device.setModbusAddress(nv->unit_id);
    if (!s.pushed || s.pushedTimeout != timeout) device.setSocketTimeout(timeout);
    s.pushed = true;
    s.pushedUnit = nv->unit_id;
    s.pushedTimeout = timeout;
    // The parameters hold rate codes, not times: code 3 becomes 1 second.
    for (u8 list = 0; list < 3; ++list) device.setUpdateRate(list, Modbus_profiles_convert_priority(nv->rate[list]));
    device.setMaxBlockSize(nv->max_block);
    device.setRetries(nv->retries);
    device.setOnline((nv->online & 1) != 0);
}

// Clearing search_device makes one request give one search. A caller that wants to go on must set
// its state after this call, which returns the machine to idle.
void finishSearch(SlaveState& s, ModbusDevice_ram_t* ram, SearchResult result) {
    ram->search_result = result;
    ram->search_device = 0;
    s.searchRunning = false;
    s.search = SEARCH_IDLE;
}

// Addresses the read by host and unit instead of by slave number. The earlier read is released
// first, as overwriting the pointer would lose it.
void queueIdent(SlaveState& s, ModbusDevice_ram_t* ram, u8 unit) {
    if (s.ident != nullptr) release(s.ident);
    s.ident = mc_dataReadUnsignedInt::newTransaction(s.host, unit, MC_READ_HOLDING_REGISTERS, kIdentRegister, MC_UINT,
                                                     kIdentTimeoutMs, 0);
    ram->search_result = RESULT_SEARCHING;
    s.search = SEARCH_WAITING;
}

// An exception answer has no value to read and counts as code 0; a code without a table entry
// gives profile 0. The slave's profile is written before its items are updated, because their
// ranges are looked up from it.
void identify(SlaveState& s, ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram, u8 slave, ENUM_MCStatus status) {
    const u16 code = status == MC_SUCCESS ? static_cast<u16>(s.ident->readValue()) : 0;
    const char* model = nullptr;
    const u8 profile = ModbusDevice_identify_profile(code, &model);
    ModbusDevice_profiles_configure_device(nv, ram, profile, model);
    ModbusDevice_update_data_items_for_new_profile(slave);
}

// One step per cycle: idle queues a read with the slave's own unit, waiting judges its status, and
// retry queues a second read with unit 255. A search therefore makes at most two reads.
void search(SlaveState& s, ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram, u8 slave) {
    switch (s.search) {
        case SEARCH_IDLE:
            if ((ram->search_device & 1) == 0) return;
            s.noRetry = false;
            s.searchRunning = true;
            // For the local host the second attempt with unit 255 is ruled out from the start
            // unless the unit setting is UNIT_ID_INSTRUMENT.
            if (std::strcmp(s.host, "127.0.0.1") == 0 && netGetUnitIDEnable() != UNIT_ID_INSTRUMENT) s.noRetry = true;
            queueIdent(s, ram, nv->unit_id);
            return;
        case SEARCH_WAITING: {
            if (s.ident == nullptr) {  // a configuration cycle took the read away
                finishSearch(s, ram, RESULT_ABORTED);
                return;
            }
            s.ident->lock();
            const ENUM_MCStatus status = s.ident->getStatus();
            s.ident->unlock();
            switch (status) {
                case MC_SUCCESS:
                // A Modbus exception still proves that a device answered, so the search ends as
                // available.
                case MC_ILLEGAL_FUNCTION:
                case MC_ILLEGAL_ADDRESS:
                case MC_ILLEGAL_VALUE:
                    identify(s, nv, ram, slave, status);
                    finishSearch(s, ram, RESULT_AVAILABLE);
                    return;
                case MC_PENDING: return;
                case MC_UNKNOWN_HOST:
                case MC_CONNECT_FAIL:
                case MC_NO_SOCKETS: finishSearch(s, ram, RESULT_UNREACHABLE); return;
                default: {
                    const bool retry = !s.noRetry;
                    finishSearch(s, ram, RESULT_UNAVAILABLE);
                    if (retry) {
                        // Must follow finishSearch(), which would put the state back to idle. The
                        // result reads unavailable for one cycle until the retry sets it to
                        // searching.
                        s.search = SEARCH_RETRY;
                        s.searchRunning = true;
                    }
                    return;
                }
            }
        }
        case SEARCH_RETRY:
            // Set before the second read, so that its failure is final and the search can't loop.
            s.noRetry = true;
            queueIdent(s, ram, 255);
            return;
    }
    shell::consolePrintf("fb_mc_device : Oops we shouldn't be here !!\r\n");
}

// A reset cycle clears the totals and returns before the device's counters are taken. Otherwise
// each getter's result is added to the running count as the increase since the previous cycle.
void statistics(SlaveState& s, ModbusDevice_ram_t* ram, mc_deviceRunnable& device) {
    if ((ram->reset & 1) != 0) {
        for (bei32& c : ram->counts) c = 0;
        s.noResponse = 0;
        ram->device_status = 0;
        ram->reset = 0;
        return;
    }
    // Total, Successful, Failures, Illegal Function, Illegal Address, Illegal Data, Slave Failure,
    // No Gateway Path, Timeouts, Master Rejects, Retries.
    const u32 taken[] = {device.getTOTAL_RQ(), device.getTOTAL_GD(), device.getTOTAL_BD(), device.getTOTAL_01(),
                         device.getTOTAL_02(), device.getTOTAL_03(), device.getTOTAL_04(), device.getTOTAL_10(),
                         device.getTOTAL_TO(), device.getTOTAL_MR(), device.getTOTAL_RT()};
    s.noResponse += device.getTOTAL_11();
    // The order of taken[] is the order of ram->counts. The sum is made in unsigned arithmetic
    // because signed overflow is undefined: 2147483647 plus 1 wraps to -2147483648.
    for (u8 i = 0; i < 11; ++i) ram->counts[i] = static_cast<i32>(static_cast<u32>(ram->counts[i].get()) + taken[i]);
    ram->actual[0] = static_cast<f32>(device.getAHIGHI());
    ram->actual[1] = static_cast<f32>(device.getAMEDI());
    ram->actual[2] = static_cast<f32>(device.getALOWI());
    const ENUM_MCStatus status = device.getStatus();
    ram->device_status = status;
    switch (status) {
        case MC_BAD_GATEWAY:
        case MC_NO_RESPONSE:
        case MC_UNKNOWN_HOST:
        case MC_CONNECT_FAIL:
        case MC_LOOPBACK_FAIL: ram->comms_failure = 1; break;
        // With any other device status, a time-out in the data status still counts as a
        // communication failure.
        default: ram->comms_failure = device.getDataStatus() == MC_TIMEOUT ? 1 : 0; break;
    }
}

}  // namespace

// Dropping the identification read here makes a search that was waiting for it end as aborted in
// its next cycle.
void slaveConfigure(u8 instance) {
    SlaveState& s = state().slaves[instance];
    s.noRetry = false;
    if (mc_deviceRunnable* device = deviceOf(instance)) {
        device->setEnableMerge(false);
        device->setEnable(true);
    }
    if (s.ident != nullptr) {
        release(s.ident);
        s.ident = nullptr;
    }
}

void slaveExecute(u8 instance) {
    SlaveState& s = state().slaves[instance];
    ModbusDevice_nv_t* nv = nvOf(instance);
    ModbusDevice_ram_t* ram = ramOf(instance);
    // Comes first because the ping, the pushed address and the search all use s.host.
    narrowText(nv->ip_address, 18, s.host, sizeof s.host);
    ping(s, ram);
    mc_deviceRunnable* device = deviceOf(instance);
    if (device == nullptr) return;
    loopback(s, ram, instance);
    push(s, nv, *device);
    search(s, nv, ram, instance);
    statistics(s, ram, *device);
}

}  // namespace mbdevice
