#pragma once
// The instrument's side of EtherNet/IP: the adapter's application objects and system hooks, the
// socket layer the kit sends and receives through, and the EtherNet/IP block that runs the stack in
// task "EIP" and copies the mapped words between the assemblies and the parameters.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "eip/eips_kit.h"

// The LED that set_led drives for EtherNet/IP, and its states.
inline constexpr int kEipStatusLed = 5;
inline constexpr int kEipLedOff = 0;
inline constexpr int kEipLedOn = 1;
inline constexpr int kEipLedFlash = 2;

// Services of other subsystems; each may be left null.
struct EthernetIPHooks {
    // The network block's address, mask and gateway, first octet in the most significant byte.
    void (*network_info)(u32 words[3]) = nullptr;
    bool (*dhcp_selected)() = nullptr;  // the network block obtains its address by DHCP
    bool (*dhcp_leased)() = nullptr;    // ... and has a lease
    bool (*valid_address)(const char16be* text) = nullptr;
    const u8* (*mac_address)() = nullptr;  // the six MAC bytes
    void (*set_led)(int led, int state) = nullptr;
    // One Modbus register through the slave's register map, as the EtherNet/IP connection (slot 6):
    // true when the slave answered it.
    bool (*register_read)(u16 reg, u16* value) = nullptr;
    bool (*register_write)(u16 reg, u16 value) = nullptr;
};

// Where the stack's sockets live: the host address they bind (first octet in the most significant
// byte) and the three ports.
struct EthernetIPConfig {
    u32 address = 0x7F000001;
    u16 encap_port = 44818;
    u16 io_port = 2222;
    u16 broadcast_port = 44000;
};

void ethernetip_set_hooks(const EthernetIPHooks& hooks);
void ethernetip_set_config(const EthernetIPConfig& config);
const EthernetIPHooks& ethernetip_hooks();
const EthernetIPConfig& ethernetip_config();

// Application objects, called by the kit.
void eips_userobj_init();
void eips_userobj_process();
u8* eips_userobj_getAsmPtr(u16 instance, u16* size);
u16 eips_userobj_asmGetO2TInstList(u16* list, u16 length);
u16 eips_userobj_asmGetT2OInstList(u16* list, u16 length);
void eips_userobj_asmDataWrote(u16 instance);
int eips_userobj_cfg_asm_process(u16 instance, const u8* data, u16 size, u8* general, u16* extended);
int eips_userobj_procVendSpecObject(const EipsCipRequest& request, EipsCipReply& response);
u8* eips_userobj_get_asm(u8 direction, u8 index);
u32 eips_userobj_getSerialNumber();
u16 eips_userobj_identity_all(u8* out, u16 room);
u16 eips_userobj_identity_name(u8* out, u16 room);
u16 eips_userobj_list_identity(u8* out, u16 room);
// Reads the product code (Modbus register 122) again; once per stack start.
void eips_userobj_refresh_identity();

// TCP/IP and Ethernet Link object attributes: CIP status; the value into out.
u8 eips_usersock_getTCPObj_attr(u8 attribute, u8* out, u16 room, u16* len);
u8 eips_usersock_setTCPObj_attr(u8 attribute, const u8* data, u16 len);
u8 eips_usersock_getEthLinkObj_attr(u8 attribute, u8* out, u16 room, u16* len);
u8 eips_usersock_setEthLinkObj_attr(u8 attribute, const u8* data, u16 len);

// The socket layer.
inline constexpr int EIPS_SOCKET_ENTRIES = 16;
inline constexpr int EIPS_FIRST_TCP_ENTRY = 4;
inline constexpr int EIPS_USED_ENTRIES = 12;
void eips_usersock_init();
void eips_usersock_process();
void eips_usersock_tcpClose(int socket);
int eips_usersock_getSockStatus(int entry);
void eips_usersock_close_all_sockets();
int eips_usersock_sendTCPData(int socket, const u8* data, u16 length);
int eips_usersock_sendUDPData(u32 address, u16 port, const u8* data, u16 length);
int eips_usersock_sendIOMessage(u32 address, u16 port, const u8* data, u16 length);
int eips_usersock_sendUDPBroadcast(u32 address, u16 port, const u8* data, u16 length);
int eips_usersock_connect(u32 address);
int eips_usersock_openUDPIOSocket();
int eips_usersock_joinMulitcast(int socket, u32 group);
int eips_usersock_leaveMulitcast(int socket, u32 group);
u32 eips_usersock_getOurIPAddr();
u32 eips_usersock_getSockInfo_sin_addr(int socket);
u32 eips_usersock_getSockIPAddr(int entry);
extern int cur_tcp_sockets;
extern int max_tcp_sockets;

// System hooks and the block's interface to the stack.
void eips_usersys_init();
void eips_usersys_process();
int eips_usersys_reset(u8 type);
void eips_usersys_noreturn_reboot();
void eips_usersys_fatalError();
u32 eips_usersys_getIncarnationID();
void eips_usersys_ledTest();
u8 eips_usersys_get_nsLed();
u8 eips_usersys_get_ioLed();
u8 eips_usersys_get_tagLed();
u8 eips_usersys_get_tagReadLed();
u8 eips_usersys_get_tagWriteLed();
void eips_usersys_nsLedUpdate(u8 state);
void eips_usersys_ioLedUpdate(u8 state);
void eips_usersys_tagLedUpdate(u8 state);
void eips_usersys_tagReadLedUpdate(u8 state);
void eips_usersys_tagWriteLedUpdate(u8 state);

enum EipMode : u8 { EIP_MODE_SERVER = 0, EIP_MODE_CLIENT_IO = 1, EIP_MODE_CLIENT_TAGS = 2 };
void eips_init(u8 mode);
void eips_execute();
u8 eips_get_mode();
bool eips_is_server_mode();
u8 eips_get_server_status();
bool eips_takeDataCacheLock(bool wait);
void eips_giveDataCacheLock();

// The block.
struct EthernetIP_ram_t;
void EthernetIP_sever_execute(u8 mode);
// The single explicit request, one step per engine cycle in the client modes; its data coding by
// Data Type (little-endian on the wire): the bytes written, or false when the data are too short.
void EthernetIP_explicit_step(EthernetIP_ram_t* ram);
void EthernetIP_explicit_reset();
u8 EthernetIP_encode_data(u8 type, f32 value, u8* out);
bool EthernetIP_decode_data(u8 type, const u8* data, std::size_t len, f32* value);
void EthernetIP_update_cache(u8 direction, u8* buffer, u16 count);
u8 EthernetIP_get_connection_status(int n);
// Task "EIP"'s loop, and one pass of it (tests drive the pass directly).
void EthernetIP_stack_run_task(std::intptr_t);
void EthernetIP_stack_step();
// Forgets every module state: sockets closed, state 0, no task (tests).
void ethernetip_reset_state();
