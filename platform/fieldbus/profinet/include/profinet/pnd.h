#pragma once
// The PROFINET IO device stack as the device user layer calls it. Every call answers non-zero for
// success. Plug, pull and the cyclic data calls confirm through the callbacks; this stack confirms
// before the call returns, which callers that wait for the confirmation also accept.
#include "base/types.h"

struct PndArInfo {
    u32 ar;            // AR handle, never 0
    u8 type;           // 0 single, 1 supervisory
    u8 mac[6];         // controller MAC
    const char* name;  // controller station name, not terminated
    u16 nameLength;
    u32 ip;  // controller address, first octet in bits 24-31
};

// A port as the stack's LLDP store holds it (set through WSE_LLDP_*).
struct LldpPortData {
    char portId[32];
    char portDescription[64];
    u8 mode;
    u8 enable;
    u16 capability;
    u8 autoneg;
};

// A neighbour the stack has learnt on a port.
struct LldpPeerData {
    char chassisId[64];
    char portId[32];
    u8 mac[6];
    u16 ttl;  // seconds
};

// Port data as the device answers it: the store's, with the port's medium attachment.
struct PndPortData {
    LldpPortData lldp;
    u16 mauType;
    u8 rtClass3Status;
    u8 mediaType;
    u8 linkState;
};

// What the stack calls back; set by PND_Init. Each pointer may be null (nothing is called).
struct PndCallbacks {
    u8 (*dcp_device_name)(const char* name, u16 length, u8 permanent);
    u8 (*dcp_device_ip)(u32 ip, u32 mask, u32 gateway, u8 permanent);
    u8 (*dcp_blink)();
    u8 (*dcp_factory_reset)();
    u8 (*ar_opened)(const PndArInfo& info, void** userContext);
    u8 (*ar_check)(void* userContext, u16 slot, u16 subslot, u32 expectedModuleIdent);
    void (*application_ready_cnf)(void* userContext, u8 positive);
    void (*release_ind)(void* userContext);
    void (*ar_closed_ind)(void* userContext);
    // Records: error code and the two additional codes out; data in (write) or out (read, length in/out).
    void (*write_ind)(void* userContext, u32 api, u16 index, u16 slot, u16 subslot, u16 length, const u8* data,
                      u8* error, u8* add1, u8* add2);
    void (*read_ind)(void* userContext, u32 api, u16 index, u16 slot, u16 subslot, u16* length, u8* data, u8* error,
                     u8* add1, u8* add2);
    void (*ctrl_alarm_ind)(u16 slot, u16 subslot);
    // Cyclic data confirmations; context is the caller's.
    void (*cyclic_cnf)(void* context);
    void (*get_input_cnf)(void* context, u16 slot, u16 subslot, const u8* data, u16 length, u8 iops);
    void (*get_input_apdu_cnf)(void* context, u8 apduStatus);
    void (*new_input_ind)();
    void (*plug_cnf)(u8 positive);
    void (*pull_cnf)(u8 positive);
    // LLDP data by port number (from 1): chassis ID length (0: none), port data and peers (0: none).
    u16 (*get_chassis_id)(char* out, u16 capacity);
    u8 (*get_port_data)(u16 port, PndPortData* out);
    u8 (*get_peer_data)(u16 port, u16 peer, LldpPeerData* out);
};

struct PndDeviceParams {
    const char* stationName;
    const char* deviceType;
    u16 vendorId;
    u16 deviceId;
    u16 instance;
    u32 ip, mask, gateway;  // first octet in bits 24-31
    const char* orderPrefix;
    const char* interfaceName;
};

int PND_Init(const PndCallbacks* callbacks, u32* error);
int PND_AddDevice(const PndDeviceParams& params, u32* physicalDevice, u32* error);
int PND_AddInstance(u32 physicalDevice, u16 instance, u32* logicalDevice, u32* error);
int PND_PlugSubModule(u32 logicalDevice, u32 api, u16 slot, u16 subslot, u32 moduleIdent, u32 submoduleIdent,
                      u16 inputLength, u16 outputLength, u32* error);
int PND_PullSubModule(u32 logicalDevice, u32 api, u16 slot, u16 subslot, u32* error);
int PND_Get_Input_Apdu_Status(u32 ar, void* context);
int PND_Get_Input(u32 ar, u16 slot, u16 subslot, void* context);
int PND_Get_Output_Iocs(u32 ar, u16 slot, u16 subslot, void* context);
int PND_Set_Input_Iocs(u32 ar, u16 slot, u16 subslot, u8 iocs, void* context);
int PND_Set_Output(u32 ar, u16 slot, u16 subslot, const u8* data, u16 length, u8 iops, void* context);
int PND_Set_Output_Apdu_Status(u32 ar, u8 status, void* context);
int PND_Alarm_Process(u32 logicalDevice, u32 api, u16 slot, u16 subslot, const u8* data, u16 length, u16 usi,
                      u32* error);
int PND_ArAbort(u32 ar, u32* error);
int PND_Stop(u32* error);
int PND_Exit(u32* error);

int WSE_LLDP_SetDescription_Req(u32 device, u16 port, const char* portDescription, const char* systemDescription,
                                const char* systemName);
int WSE_LLDP_SetPortConfig_Req(u32 device, u16 port, u8 mode, u8 enable, u16 capability, const char* portId,
                               u8 autoneg);

// The stack's own LLDP store, by port index (0: port 1). The chassis ID is the station name.
u16 lldpReadInternal_getChassiId(char* out, u16 capacity);
bool lldpReadInternal_getPortData(u16 portIndex, LldpPortData* out);
u16 lldpReadInternal_getPortNbPeers(u16 portIndex);
bool lldpReadInternal_getPeerData(u16 portIndex, u16 peer, LldpPeerData* out);

// Waits in the calling task through the kernel clock.
void OsWait_ms(u32 ms);
// The network interface the stack serves ("" when none is configured).
const char* HW_getInterfaceName();
void HW_setInterfaceName(const char* name);
// The board's MAC address (six bytes, read when a frame is sent), the source of every frame.
void HW_setMacAddress(const u8* mac);
// Starts answering DCP on the interface (once); false without an interface or a raw socket.
bool pnd_dcp_start();
