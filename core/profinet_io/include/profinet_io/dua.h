#pragma once
// The PROFINET IO device user layer: task "PDUA" between the stack and the ProfinetIO block. It
// starts, stops and re-plugs the device, moves the cyclic data and alarms, and answers the stack's
// callbacks.
#include <atomic>

#include "base/types.h"

constexpr u16 DUA_SLOTS = 21;
constexpr u16 DUA_SUBSLOTS = 16;
constexpr u16 DUA_ENTRIES = DUA_SLOTS * DUA_SUBSLOTS;  // 336
constexpr u16 DUA_DAP_INTERFACE_SUBSLOT = 0x8000;
constexpr u8 DUA_DIRECTION_INPUT = 1;   // instrument to controller
constexpr u8 DUA_DIRECTION_OUTPUT = 2;  // controller to instrument
constexpr u8 DUA_IOPS_GOOD = 0x80;
constexpr u8 DUA_OUTPUT_BAD = 7;
constexpr u8 DUA_CODE_VIRTUAL = 16;
constexpr u8 DUA_CODE_DAP = 17;

enum DuaEvent : u32 {
    DUA_EVENT_NONE = 0,
    DUA_EVENT_EXIT = 1,
    DUA_EVENT_ABORT = 9,
    DUA_EVENT_START = 11,
    DUA_EVENT_STOP = 12,
    DUA_EVENT_REPLUG = 13,
};

enum DuaState : u8 {
    DUA_STOPPED = 0,
    DUA_STOPPING = 1,
    DUA_ENDED = 2,
    DUA_STARTING = 3,
    DUA_RUNNING = 4,
};

enum DuaPlugRequest : u8 { DUA_PLUG_NONE = 0, DUA_PLUG = 1, DUA_PULL = 2, DUA_PULL_THEN_PLUG = 3 };

struct DuaAlarm {
    std::atomic<u8> active{0};
    std::atomic<u8> sent{0};
};

struct DuaEntry {
    u32 api = 0;
    u32 moduleIdent = 0;
    u32 submoduleIdent = 0;
    u16 length = 0;
    u16 slot = 0;
    u16 subslot = 0;
    u8 direction = 0;
    u8 plugged = 0;  // the module code, 0 when empty
    std::atomic<f32> value{0.0f};
    std::atomic<u8> status{0};
    DuaAlarm alarm[2];
};

struct DuaModuleInfo {
    u32 moduleIdent;
    u32 submoduleIdent;  // of the first subslot, one more per subslot
    u16 length;
    u8 count;
    u8 direction;
};
// Indexed by module code 0..17.
extern const DuaModuleInfo g_module_info[18];

struct DuaDeviceConfiguration {
    u32 ip = 0, mask = 0, gateway = 0;  // first octet in bits 24-31
    u16 vendorId = 0;
    u16 deviceId = 0;
    u16 instance = 0;
    char deviceType[16] = {};
    char orderPrefix[16] = {};
    char stationName[241] = {};
    char interfaceName[32] = {};
    u16 entryCount = 0;
    DuaEntry* entries = nullptr;
    std::atomic<u8> plugRequest{DUA_PLUG_NONE};
    u16 replugFirstEntry = 0;
    std::atomic<u8> state{DUA_STOPPED};
    DuaEntry oldEntries[DUA_SUBSLOTS];
};
extern DuaDeviceConfiguration g_DuaDeviceConfiguration;

// Vendor identifier the device announces.
constexpr u16 DUA_VENDOR_ID = 0x0E51;

struct DuaAr {
    std::atomic<u32> handle{0};  // 0: free
    std::atomic<u8> state{0};    // 0 waiting, 1 application ready, 2 first outputs, 3 connected
    u8 index = 0;
};

// Task body of "PDUA".
void DuaMain(DuaDeviceConfiguration* configuration);
// Stores the event only when none is pending; true when stored.
bool DuaSetEvent(u32 event);
u32 DuaGetEvent();
// The connection state of AR record index (0 or 1); 4 for any other index.
u8 DuaGetConnectionStatus(u8 index);
// True when the stack has a (slot, subslot) entry: slot below 21 and a subslot the slot's module has.
bool DuaValidateIndexes(u16 slot, u16 subslot);
// The entry of a valid (slot, subslot), else null.
DuaEntry* DuaEntryAt(u16 slot, u16 subslot);
// Frees the configuration's entry table; the block builds a new one when it loads the configuration.
void DuaReleaseBuffer(DuaDeviceConfiguration& configuration);
// Fills one slot's 16 entries for module code; a pull-only request leaves them not plugged.
void DuaBuildSlot(DuaEntry* slotEntries, u16 slot, u8 code, u8 request);
// The input data of a value: the first length bytes of its big-endian single.
void DuaValueBytes(f32 value, u16 length, u8* out);
// I&M0 fields, as the stack asks for them.
struct DuaIm0 {
    char orderId[7];
    char serialNumber[7];
    u16 hardwareRevision;
    char softwarePrefix;
    u8 softwareRevision[3];
    u16 revisionCounter;
    u16 lastField;
};
void PND_CB_Get_Im0_Data(u16 typeCode, DuaIm0* out);

// Steps of the task, callable on their own for tests.
bool DuaInitProfinetStackDevice();
bool DuaPlugConfiguration();
bool DuaPullConfiguration();
void DuaUserPlugPull();
// Notes a re-plug of slot for module code (request as DuaPlugRequest): saves the slot's entries;
// the task rebuilds them when it takes event 13.
void DuaRequestReplug(u16 slot, u8 code, u8 request);
void DuaSendProcessAlm(const DuaEntry& entry);
// One pass of the task's loop without its 10 ms wait: the pending event, then the exchange.
void DuaRunOnce();
void DuaGetInputDataFromNetwork();
void DuaSetOutputDataToNetwork();
void DuaSetAlarmsToNetwork();
// Record entries (error codes: 0 ok, 0xA2 no result, 0xB0 refused, 0xB4 wrong API, 0xB6 I&M0).
void DuaUserWriteProcessing(void* context, u32 api, u16 index, u16 slot, u16 subslot, u16 length, const u8* data,
                            u8* error, u8* add1, u8* add2);
void DuaUserReadProcessing(void* context, u32 api, u16 index, u16 slot, u16 subslot, u16* length, u8* data, u8* error,
                           u8* add1, u8* add2);
// Forgets the AR table, the event word and the device state, for a new power-up (tests).
void DuaReset();
