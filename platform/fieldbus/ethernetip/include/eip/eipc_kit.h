#pragma once
// The originator half of the EtherNet/IP kit: UCMM connections (a stream to a target's
// encapsulation port with a registered session) that carry unconnected requests, one class-1 I/O
// connection opened over one of them, Logix tag reads and writes (all tags in one Multiple Service
// Packet, sent by Unconnected Send to a backplane slot), and the timers the application counts in.
// It runs in the adapter's task and rounds, and calls the application through the originator
// entries of EipsUserHooks.
#include <cstddef>

#include "base/types.h"

inline constexpr u16 EIPC_NO_HANDLE = 0xFFFF;

// UCMM connection states, as the application is told them.
enum EipcUcmmState : u8 { EIPC_UCMM_CLOSED = 0, EIPC_UCMM_CONNECTING = 1, EIPC_UCMM_ESTABLISHED = 2 };

enum EipcSendResult : int {
    EIPC_SENT = 0,
    EIPC_REFUSED = -1,  // the request cannot be built from what it was given
    EIPC_LOST = -2,     // no established connection to send it on
};

// An unconnected request to an object of the target.
struct EipcRequest {
    u8 service = 0;
    u16 cls = 0;
    u32 instance = 0;
    u16 attribute = 0;
    bool has_attribute = false;
    const u8* data = nullptr;
    u16 data_len = 0;
};

// Its reply: general status, the extended status words, the data.
struct EipcResponse {
    u8 general = 0;
    u8 ext_count = 0;
    const u8* extended = nullptr;  // ext_count little-endian words
    const u8* data = nullptr;
    u16 data_len = 0;
};

// A class-1 I/O connection: the originator's produced (O->T) and consumed (T->O) data and the
// configuration data, each with its assembly instance and size in bytes.
struct EipcIoParams {
    const u8* produced = nullptr;
    u16 produced_size = 0;
    u16 produced_instance = 0;
    u8* consumed = nullptr;
    u16 consumed_size = 0;
    u16 consumed_instance = 0;
    const u8* config = nullptr;
    u16 config_size = 0;
    u16 config_instance = 0;
    u32 rpi_us = 0;
    u8 priority_bits = 0;  // high byte of the network connection parameters: Low 0, High 4, Scheduled 8, Urgent 12
    u8 t2o_type_bits = 0;  // Point2Point 0x40, Multicast 0x20
};

struct EipcIoInfo {
    bool open = false;
    u32 t2o_address = 0;  // where the target produces: the originator, or a multicast group
    u32 api_us = 0;
};

// One tag of a read or write: its name (8-bit, not terminated), and for a write its type and the
// two data bytes as they go on the wire.
struct EipcTag {
    const char* name = nullptr;
    u8 name_len = 0;
    u16 type = 0;
    const u8* data = nullptr;
};

// One tag's part of a reply: CIP status, the type and the data bytes that followed it.
struct EipcTagResult {
    u8 status = 0;
    u16 type = 0;
    const u8* data = nullptr;
    u16 len = 0;
};

inline constexpr u8 kEipcMaxTags = 30;

// UCMM connections: a handle, or EIPC_NO_HANDLE when no stream could be opened. The state is
// reported as it changes; a closed connection keeps its handle until disconnected.
u16 eipc_client_connectToServer(u32 address);
void eipc_client_disconnect(u16 handle);
u8 eipc_client_getUCMMState(u16 handle);
EipcSendResult eipc_client_sendUCMMRequest(u16 handle, const EipcRequest& request);

// The I/O connection (one): Forward_Open on the handle's session; its state (the status values
// the block shows) is reported as it changes.
EipcSendResult eipc_client_openIOConnection(u16 handle, const EipcIoParams& params);
void eipc_client_closeIOConnection(u16 handle);
void eipc_client_setRunMode(u16 handle, bool run);
// The application's produced data changed: the next productions carry them.
void eipc_client_newProduceData(u16 handle);
EipcIoInfo eipc_client_ioInfo();

// Logix tags, to the controller in backplane port 1, slot.
EipcSendResult eipc_tagclient_sendTagRead(u16 handle, const EipcTag* tags, u8 count, u16 slot);
EipcSendResult eipc_tagclient_sendTagWrite(u16 handle, const EipcTag* tags, u8 count, u16 slot);

// Timers counting the kit's 125 ms ticks; the handler runs in the round in which one expires.
inline constexpr u16 EIPS_NO_TIMER = 0xFFFF;
using EipsTimerHandler = void (*)(u16 timer);
u16 eips_timer_new(EipsTimerHandler handler);
void eips_timer_start(u16 timer, u32 ticks);
void eips_timer_stop(u16 timer);
bool eips_timer_running(u16 timer);
