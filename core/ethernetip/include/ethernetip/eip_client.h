#pragma once
// The originator side of the instrument (modes Client (IO) and Client (Tags)): the three
// explicit-message slots the block's single requests go through, the I/O client with its one
// class-1 connection, the Logix tag client, and the common entries the kit calls. All of it runs in
// task "EIP", in the kit's rounds; the block reaches it between rounds (the engine side).
#include <cstddef>

#include "base/types.h"
#include "eip/eipc_kit.h"

inline constexpr u16 EIPC_NO_SLOT = 0xFFFF;

// What the kit calls.
void eipc_usersys_init();
void eipc_usersys_process();
void eipc_usersys_IOStateChanged(u16 handle, u8 state);
void eipc_usersys_UCMMStateChanged(u16 handle, u8 state);
void eipc_usersys_newConsumeData(u16 handle, u8 flag);
void eipc_usersys_UCMMResponse(u16 handle, const EipcResponse& response);
void eipc_usersys_TagResponse(u16 handle, bool write, u8 general, const EipcTagResult* results, u8 count);

// Common: the clients' start from the block's settings and their dispatch.
void eipc_common_init();
void eipc_common_process();
void eipc_common_io_state_changed(u16 handle, u8 state);
void eipc_common_em_state_changed(u16 handle, u8 state);
void eipc_common_newConsumeData(u16 handle, u8 flag);
void eipc_common_copy_data(u8* destination, const u8* source, u16 length, bool reverse);
// "0.0.0.0" gives 0, else the parsed address (first octet most significant); false when the text
// is no address.
bool eipc_common_set_ipaddress(const char* text, u32* address);
void eipc_common_print_error(u8 general);
const char* eipc_common_error_text(u8 general);
u16 eipc_common_get_new_timer(EipsTimerHandler handler);
void eipc_common_modify_timer(u16 timer, u32 seconds);  // 0 stops it

// Explicit messages.
enum EipcMessageStatus : u8 {
    EM_FREE = 0,
    EM_QUEUED = 1,
    EM_CONNECTING = 2,
    EM_SENDING = 3,
    EM_FAILED = 4,
    EM_RESPONDED = 5,
    EM_FETCHED = 6,
};
inline constexpr std::size_t kEipcMessageSlots = 3;
inline constexpr std::size_t kEipcResponseBytes = 64;
struct EipcMessageRequest {
    u8 service = 0;
    u16 cls = 0;
    u32 instance = 0;
    u16 attribute = 0;
    bool has_attribute = true;
    u8 data_type = 0;
    u8 data_len = 0;
    u8 data[4] = {};
};
struct EipcMessageResponse {
    u8 general = 0;
    u8 ext_count = 0;
    u16 extended[2] = {};
    u8 data_len = 0;
    u8 data[kEipcResponseBytes] = {};
};
void eipc_em_init();
void eipc_em_process();
u16 eipc_em_add_message(const EipcMessageRequest& request, const char* address);
u16 eipc_em_add_identity_message(const char* address);
u8 eipc_em_get_message_status(u16 slot);
void eipc_em_set_message_status(u16 slot, u8 status);
bool eipc_em_get_response(u16 slot, EipcMessageResponse* out);
void eipc_em_state_changed(u16 handle, u8 state);
void eipc_em_response(u16 handle, const EipcResponse& response);

// The I/O client.
struct EipcIoSettings {
    bool active = false;  // Client (IO) with Enable Comms
    u32 address = 0;
    u16 produced_instance = 0, produced_size = 0;
    u16 consumed_instance = 0, consumed_size = 0;
    u16 config_instance = 0, config_size = 0;
    u32 rpi_us = 0;
    u8 priority = 0;         // the block's enumeration
    u8 connection_type = 0;  // 0 Point2Point, 1 Multicast
};
void eipc_io_init_server(const EipcIoSettings& settings);
void eipc_io_process();
void eipc_io_state_changed(u16 handle, u8 state);
void eipc_io_ucmm_state_changed(u16 handle, u8 state);
void eipc_io_new_consume_data(u16 handle, u8 flag);
u8* eipc_io_get_asm(int connection, int direction);  // 1 produced, 0 consumed
bool eipc_io_get_connection_status(int connection);
void eipc_io_disconnect();

// The tag client.
inline constexpr std::size_t kEipcTagName = 21;  // with its terminator
struct EipcLogixSettings {
    bool active = false;  // Client (Tags) with Enable Comms
    u32 address = 0;
    i32 rpi_ms = 0;
    u16 slot = 0;
    char inputs[kEipcMaxTags][kEipcTagName] = {};
    char outputs[kEipcMaxTags][kEipcTagName] = {};
};
void eipc_logix_init(const EipcLogixSettings& settings);
void eipc_logix_process();
void eipc_logix_state_changed(u16 handle, u8 state);
void eipc_logix_response(u16 handle, bool write, u8 general, const EipcTagResult* results, u8 count);
u8* eipc_logix_io_get_asm(int index, int direction);  // 1 the read (input) words, 0 the write (output) words
void eipc_logix_io_disconnect(int index);
