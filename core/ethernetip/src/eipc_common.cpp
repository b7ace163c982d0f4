// The originator's common entries: the kit's calls forwarded to the three clients, the clients'
// start from the block's settings, the timers in whole seconds, and the CIP status texts.
#include <arpa/inet.h>

#include <cstdio>

#include "blockgen/EthernetIP.h"
#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"
#include "model/instances.h"
#include "strings/unicode.h"

namespace {

// Stands between the kit and the three originator clients. At start it reads the block's stored
// settings, turns them into one settings record for the I/O client and one for the tag client, and
// lets the mode activate at most one of the two, while the explicit-message slots start in any
// mode. Afterwards it passes the kit's events on and gives each client its turn in
// eipc_common_process. The clients also share its helpers for timers, addresses and status texts.
constexpr u32 kTicksPerSecond = 8;

template <std::size_t N>
void ascii(char (&out)[N], const char16be* text) {
    // At most N - 1 characters are asked for and the last byte is forced to zero, so a text that
    // fills the field still ends inside the array.
    unicode_ncopytoAscii(out, text, static_cast<u16>(N - 1));
    out[N - 1] = 0;
}

u32 server_address(const EthernetIP_nv_t& n) {
    char text[20];
    ascii(text, n.server_address);
    u32 address = 0;
    // A text that is not a valid IPv4 address gives 0, and the client's settings then carry 0.
    return eipc_common_set_ipaddress(text, &address) ? address : 0;
}

}  // namespace

void eipc_usersys_init() { eipc_common_init(); }
void eipc_usersys_process() { eipc_common_process(); }
void eipc_usersys_IOStateChanged(u16 handle, u8 state) { eipc_common_io_state_changed(handle, state); }
void eipc_usersys_UCMMStateChanged(u16 handle, u8 state) { eipc_common_em_state_changed(handle, state); }
void eipc_usersys_newConsumeData(u16 handle, u8 flag) { eipc_common_newConsumeData(handle, flag); }
void eipc_usersys_UCMMResponse(u16 handle, const EipcResponse& response) { eipc_em_response(handle, response); }
void eipc_usersys_TagResponse(u16 handle, bool write, u8 general, const EipcTagResult* results, u8 count) {
    eipc_logix_response(handle, write, general, results, count);
}

void eipc_common_init() {
    eipc_em_init();
    const auto* n = reinterpret_cast<const EthernetIP_nv_t*>(exe_get_nv_data(make_block_key(EthernetIP_CLASS_ID, 0)));
    EipcIoSettings io;
    EipcLogixSettings tags;
    if (n != nullptr) {
        const u8 mode = eips_get_mode();
        // The setting counts from zero the other way round: 0 means communication is on.
        const bool enabled = n->enable_comms == 0;
        const u32 address = server_address(*n);
        io.active = enabled && mode == EIP_MODE_CLIENT_IO;
        io.address = address;
        // Going through i16 keeps the stored 16 bits as they are, so a stored -1 becomes 65535 as
        // an instance number or size.
        io.produced_instance = static_cast<u16>(static_cast<i16>(n->output_instance));
        io.produced_size = static_cast<u16>(static_cast<i16>(n->output_size));
        io.consumed_instance = static_cast<u16>(static_cast<i16>(n->input_instance));
        io.consumed_size = static_cast<u16>(static_cast<i16>(n->input_size));
        io.config_instance = static_cast<u16>(static_cast<i16>(n->config_instance));
        io.config_size = static_cast<u16>(static_cast<i16>(n->config_size));
        // The setting is in milliseconds and the I/O client wants microseconds: 20 becomes 20000.
        io.rpi_us = static_cast<u32>(static_cast<i16>(n->rpi_ms)) * 1000u;
        io.priority = n->priority;
        io.connection_type = n->connection_type;
        tags.active = enabled && mode == EIP_MODE_CLIENT_TAGS;
        tags.address = address;
        tags.rpi_ms = static_cast<i16>(n->rpi_ms);
        tags.slot = static_cast<u16>(static_cast<i16>(n->slot_number));
        for (std::size_t t = 0; t < kEipcMaxTags; ++t) {
            // The names lie end to end in one field, each kEipcTagName characters wide, so the
            // name of tag 2 starts at 2 * kEipcTagName.
            ascii(tags.inputs[t], n->input_tag + t * kEipcTagName);
            ascii(tags.outputs[t], n->output_tag + t * kEipcTagName);
        }
    }
    // Both clients are started even when neither is active, since their init also clears what an
    // earlier start left behind.
    eipc_io_init_server(io);
    eipc_logix_init(tags);
}

void eipc_common_process() {
    eipc_em_process();
    eipc_io_process();
    eipc_logix_process();
}

void eipc_common_io_state_changed(u16 handle, u8 state) { eipc_io_state_changed(handle, state); }

// A UCMM connection's state goes to all three clients; each acts only for its own handle.
void eipc_common_em_state_changed(u16 handle, u8 state) {
    eipc_em_state_changed(handle, state);
    eipc_io_ucmm_state_changed(handle, state);
    eipc_logix_state_changed(handle, state);
}

void eipc_common_newConsumeData(u16 handle, u8 flag) { eipc_io_new_consume_data(handle, flag); }

void eipc_common_copy_data(u8* destination, const u8* source, u16 length, bool reverse) {
    // With reverse set, 1 2 3 becomes 3 2 1. The buffers must not overlap then, because the first
    // bytes written would be read again as source.
    for (u16 n = 0; n < length; ++n) destination[n] = reverse ? source[length - 1 - n] : source[n];
}

bool eipc_common_set_ipaddress(const char* text, u32* address) {
    // inet_pton returns 1 only for a well-formed dotted address. On failure *address is left
    // untouched; on success it is in host order, with the first number of the text in the top
    // byte.
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *address = ntohl(a.s_addr);
    return true;
}

const char* eipc_common_error_text(u8 general) {
    struct Text {
        u8 status;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {0x01, "CNXN failure\n"},
        {0x02, "Resource unavailable\n"},
        {0x04, "Path segment invalid\n"},
        {0x05, "Path destination uknown\n"},
        {0x07, "CNXN lost\n"},
        {0x09, "Invalid attribute\n"},
        {0x0B, "Invalid request state\n"},
        {0x0C, "Object state conflict\n"},
        {0x0E, "UAttribute is read only\n"},
        {0x0F, "Privacy violation\n"},
        {0x10, "UDevice state conflict\n"},
        {0x11, "Reply size invalid\n"},
        {0x13, "Insufficient data\n"},
        {0x14, "Attribute unsupported\n"},
        {0x15, "Too much data\n"},
        {0x16, "Non existant object\n"},
        {0x18, "No atttribute data available\n"},
        {0x19, "Store failed\n"},
        {0x1F, "Vendor specific error\n"},
        {0x20, "Invalid service parameter\n"},
        {0xFF, "No add code\n"},
    };
    // Status 0 is not in the table, so success would also read as unknown; ask only for failures.
    // The texts are string literals and stay valid after the return.
    for (const Text& t : kTexts) {
        if (t.status == general) return t.text;
    }
    return "Unknown error code\n";
}

void eipc_common_print_error(u8 general) { std::fputs(eipc_common_error_text(general), stdout); }

u16 eipc_common_get_new_timer(EipsTimerHandler handler) { return eips_timer_new(handler); }

// Zero seconds stops the timer, which is how the clients cancel one; otherwise 10 seconds become
// 80 ticks. Periods below a second cannot be expressed here.
void eipc_common_modify_timer(u16 timer, u32 seconds) {
    if (seconds == 0)
        eips_timer_stop(timer);
    else
        eips_timer_start(timer, seconds * kTicksPerSecond);
}
