#pragma once
// What the kit's parts share: the hooks, the CIP codes and the request router.
#include <cstddef>

#include "eip/cip_status.h"
#include "eip/eips_kit.h"
#include "wire.h"

namespace eip {

const EipsUserHooks& hooks();
const EipsKitConfig& config();

enum CipService : u8 {
    SVC_GET_ATTRIBUTES_ALL = 0x01,
    SVC_RESET = 0x05,
    SVC_MULTIPLE_SERVICE = 0x0A,
    SVC_GET_ATTRIBUTE_SINGLE = 0x0E,
    SVC_SET_ATTRIBUTE_SINGLE = 0x10,
    SVC_READ_TAG = 0x4C,
    SVC_WRITE_TAG = 0x4D,
    SVC_FORWARD_CLOSE = 0x4E,
    SVC_UNCONNECTED_SEND = 0x52,
    SVC_FORWARD_OPEN = 0x54,
};

// Common packet format item types.
enum CpfItem : u16 {
    CPF_NULL = 0x0000,
    CPF_CONNECTED_ADDRESS = 0x00A1,
    CPF_CONNECTED_DATA = 0x00B1,
    CPF_UNCONNECTED_DATA = 0x00B2,
    CPF_IDENTITY = 0x000C,
    CPF_SERVICES = 0x0100,
    CPF_SOCKADDR_O2T = 0x8000,
    CPF_SOCKADDR_T2O = 0x8001,
    CPF_SEQUENCED_ADDRESS = 0x8002,
};

// Encapsulation commands and statuses.
enum EncapCommand : u16 {
    ENCAP_NOP = 0x0000,
    ENCAP_LIST_SERVICES = 0x0004,
    ENCAP_LIST_IDENTITY = 0x0063,
    ENCAP_LIST_INTERFACES = 0x0064,
    ENCAP_REGISTER_SESSION = 0x0065,
    ENCAP_UNREGISTER_SESSION = 0x0066,
    ENCAP_SEND_RR_DATA = 0x006F,
    ENCAP_SEND_UNIT_DATA = 0x0070,
};
enum EncapStatus : u32 {
    ENCAP_OK = 0,
    ENCAP_INVALID_COMMAND = 0x01,
    ENCAP_INCORRECT_DATA = 0x03,
    ENCAP_INVALID_SESSION = 0x64,
    ENCAP_INVALID_LENGTH = 0x65,
    ENCAP_UNSUPPORTED_PROTOCOL = 0x69,
};
inline constexpr std::size_t kEncapHeader = 24;

// Who sent an unconnected request, and the port of the T->O socket address item it carried (0: none).
struct RequestOrigin {
    int socket = -1;
    u32 peer = 0;
    u16 t2o_port = 0;
};

// A logical path: class, instance, attribute (each present or not). False for any other segment,
// a repeated or misplaced one, or a path cut short.
struct LogicalPath {
    u16 cls = 0;
    u32 instance = 0;
    u16 attribute = 0;
    bool has_class = false, has_instance = false, has_attribute = false;
};
bool parse_logical_path(const u8* path, std::size_t bytes, LogicalPath* out);

// Executes one Message Router request; the reply's length in out.
std::size_t route_request(const RequestOrigin& origin, const u8* req, std::size_t len, u8* out, std::size_t room);
// The standard reply head with a general status and, when extended is set, one extended word.
std::size_t write_reply_head(u8* out, std::size_t room, u8 service, u8 general, const u16* extended, u8 ext_count);

// Connection manager (target side).
std::size_t forward_open(const RequestOrigin& origin, const u8* data, std::size_t len, u8* out, std::size_t room);
std::size_t forward_close(const RequestOrigin& origin, const u8* data, std::size_t len, u8* out, std::size_t room);
void io_target_reset();
void io_target_process(u32 elapsed_ms);
bool io_target_on_data(u32 address, const u8* data, std::size_t len);

// Streams: framing of every TCP stream, accepted or originated.
bool stream_attach(int socket);
void encap_write_header(Writer& w, u16 command, u16 length, u32 session, u32 status, const u8* context);

// Timers.
void timers_reset();
void timers_advance(u32 elapsed_ms);

// Originator: what each unconnected request was, carried in the sender context of its message.
enum ReplyKind : u8 { KIND_UCMM = 1, KIND_OPEN = 2, KIND_CLOSE = 3, KIND_TAG_READ = 4, KIND_TAG_WRITE = 5 };
struct CipReply {
    u8 service = 0;
    u8 general = 0;
    u8 ext_count = 0;
    const u8* extended = nullptr;
    const u8* data = nullptr;
    u16 data_len = 0;
};
// A CIP reply head and its data; false when the bytes are not one.
bool parse_cip_reply(const u8* data, std::size_t len, CipReply* out);
// A logical path of class, instance and optional attribute, each in its shortest form.
void write_logical_path(Writer& w, u16 cls, u32 instance, const u16* attribute);
// The head of a request to the Connection Manager (class 6, instance 1): service, path, priority/tick
// time and time-out ticks.
// A request's service and its path to instance 1 of the class.
void write_request_head(Writer& w, u8 service, u8 class_id);
void write_connection_manager_head(Writer& w, u8 service);
// O->T socket address items of a reply, when present.
struct ReplyItems {
    u16 o2t_port = 0;
    u32 t2o_address = 0;
};

void clients_reset();
bool client_owns(int socket);
void client_on_message(int socket, const u8* msg, std::size_t len);
void client_on_close(int socket);
EipcSendResult client_send(u16 handle, ReplyKind kind, const u8* cip, std::size_t len);
u32 client_address(u16 handle);
// Replies the I/O and tag parts handle.
void io_originator_reply(u16 handle, ReplyKind kind, const CipReply& reply, const ReplyItems& items);
void tag_reply(u16 handle, ReplyKind kind, const CipReply& reply);

void io_originator_reset();
void io_originator_process(u32 elapsed_ms);
bool io_originator_on_data(u32 address, const u8* data, std::size_t len);
void io_originator_lost(u16 handle);

}  // namespace eip
