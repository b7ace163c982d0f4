#pragma once
// The EtherNet/IP adapter kit: encapsulation on TCP and UDP, the CIP message router with the
// Identity, Message Router, Assembly, Connection Manager, TCP/IP and Ethernet Link objects, and one
// class-1 I/O connection as target. The kit does no networking and keeps no application data of its own: the
// application hands it every received segment and datagram, and it answers through the hook table
// given to eips_rtasys_init. All of it runs in the one task that calls it.
//
// Every CIP and encapsulation field is little-endian, except socket addresses (big-endian).
#include <cstddef>

#include "base/types.h"
#include "eip/eipc_kit.h"

namespace eip {

inline constexpr std::size_t kBufferBytes = 651;  // one encapsulation message or datagram
inline constexpr u32 kMsPerTick = 125;            // the kit's timers count these

// The adapter's assemblies.
inline constexpr u16 kProducedInstance = 100;
inline constexpr u16 kConsumedInstance = 112;
inline constexpr u16 kConfigInstance = 128;

// LED and connection states shared with the application (the block's status enumeration).
enum LedState : u8 {
    LED_OFFLINE = 0,
    LED_NO_CONNECTION = 1,
    LED_ONLINE = 2,
    LED_TIMEOUT = 3,
    LED_INITIALISING = 5,
    LED_CONNECTION_FAILURE = 42,
};

}  // namespace eip

// A request to an application object: the service, its path (words as received) and data.
struct EipsCipRequest {
    u8 service = 0;
    const u8* path = nullptr;
    u16 path_bytes = 0;
    const u8* data = nullptr;
    u16 data_len = 0;
};

// The application's answer: general status (0 success), one optional extended status word, and
// the data written into data (at most data_room bytes).
struct EipsCipReply {
    u8 general = 0;
    u16 extended = 0;
    bool has_extended = false;
    u8* data = nullptr;
    u16 data_room = 0;
    u16 data_len = 0;
};

// What the kit calls in the application. Entries left null are skipped.
struct EipsUserHooks {
    // Assemblies and objects.
    void (*userobj_init)() = nullptr;
    void (*userobj_process)() = nullptr;
    u8* (*get_asm_ptr)(u16 instance, u16* size_words) = nullptr;
    void (*asm_data_wrote)(u16 instance) = nullptr;
    // 0 accepted, 1 refused with *general and *extended.
    int (*cfg_asm_process)(u16 instance, const u8* data, u16 size, u8* general, u16* extended) = nullptr;
    // Vendor-specific classes; -1 when the path is refused (the kit answers with a path error).
    int (*proc_vend_spec_object)(const EipsCipRequest& req, EipsCipReply& reply) = nullptr;
    bool (*is_vendor_class)(u16 cls) = nullptr;
    // Identity: Get_Attributes_All, the product-name attribute and ListIdentity's identity item,
    // each written into out (room bytes); the length, 0 when it does not fit.
    u16 (*identity_all)(u8* out, u16 room) = nullptr;
    u16 (*identity_name)(u8* out, u16 room) = nullptr;
    u16 (*list_identity)(u8* out, u16 room) = nullptr;
    // TCP/IP and Ethernet Link attributes: CIP general status, the value into out.
    u8 (*tcpip_get)(u8 attribute, u8* out, u16 room, u16* len) = nullptr;
    u8 (*tcpip_set)(u8 attribute, const u8* data, u16 len) = nullptr;
    u8 (*ethlink_get)(u8 attribute, u8* out, u16 room, u16* len) = nullptr;
    u8 (*ethlink_set)(u8 attribute, const u8* data, u16 len) = nullptr;
    int (*reset)(u8 type) = nullptr;  // 0 accepted
    // Sockets: send results are 0 or -1.
    int (*send_tcp)(int socket, const u8* data, u16 len) = nullptr;
    int (*send_udp)(u32 address, u16 port, const u8* data, u16 len) = nullptr;
    int (*send_io)(u32 address, u16 port, const u8* data, u16 len) = nullptr;
    void (*tcp_close)(int socket) = nullptr;
    u32 (*peer_address)(int socket) = nullptr;
    // LED states.
    void (*ns_led)(u8 state) = nullptr;

    // Originator: a connected stream to a target's encapsulation port (-1 when none), the
    // multicast group a T->O connection produces to, and the client application's entries.
    int (*connect)(u32 address) = nullptr;
    int (*join_multicast)(u32 group) = nullptr;
    void (*client_init)() = nullptr;
    void (*client_process)() = nullptr;
    void (*ucmm_state_changed)(u16 handle, u8 state) = nullptr;
    void (*io_state_changed)(u16 handle, u8 state) = nullptr;
    void (*new_consume_data)(u16 handle, u8 flag) = nullptr;
    void (*ucmm_response)(u16 handle, const EipcResponse& response) = nullptr;
    // A tag reply: the general status of the whole request and, for reads, each tag's part in
    // the order of the request (count 0 when the reply carried none).
    void (*tag_response)(u16 handle, bool write, u8 general, const EipcTagResult* results, u8 count) = nullptr;
};

struct EipsKitConfig {
    u16 io_port = 2222;         // where T->O data go unless the originator names a port; where O->T goes
    u32 originator_serial = 0;  // names this originator in its Forward_Open requests
};

// Adapter side.
void eips_rtasys_init(const EipsUserHooks& hooks, const EipsKitConfig& config);
// One round: I/O production and time-outs, the application's process hook.
void eips_rtasys_process(u32 elapsed_ms);
void eips_rtasys_onTCPAccept(int socket);
void eips_rtasys_onTCPData(int socket, const u8* data, std::size_t len);
void eips_rtasys_onTCPClose(int socket);
void eips_rtasys_onTCPConnect(int socket);
void eips_rtasys_onTCPSent(int socket);
void eips_rtasys_onUDPData(u32 address, u16 port, const u8* data, std::size_t len);
void eips_rtasys_onUDPBroadcastData(u32 address, u16 port, const u8* data, std::size_t len);
void eips_rtasys_onIOData(u32 address, u16 port, const u8* data, std::size_t len);
// The pure request path (encapsulation message in, reply out), for tests and fuzzing: the reply's
// length, 0 for none, -1 when the stream must be closed.
int eips_encap_process(int socket, const u8* data, std::size_t len, u8* reply, std::size_t room);

// I/O connections as target.
void eips_iomsg_outputs_valid(u16 instance);   // the application's go-ahead for the consumed data
bool eips_iomsg_outputs_active(u16 instance);  // a connection delivers the instance's data (run mode)
void eips_iomsg_produce(u16 instance);         // change-of-state production request
struct EipsIoInfo {
    bool open = false;
    u8 io_type = 0;  // 0 exclusive owner
    u32 t2o_api_us = 0;
    u32 peer = 0;
};
EipsIoInfo eips_iomsg_info();
