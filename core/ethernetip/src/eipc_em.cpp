// The explicit-message slots: three single requests, each on a UCMM connection of its own that is
// opened for it, carries the request and closes with the response.
#include <algorithm>
#include <array>
#include <cstring>

#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"

namespace {

// Runs explicit requests through a small set of slots. Adding a message only queues it;
// eipc_em_process opens the connection, the state report arms a short timer, and that timer sends
// the request. The reply or a failure goes through end, which closes the connection and leaves the
// final status for the caller to poll. Fetching the response marks the slot as done, and the next
// add frees it for reuse.
constexpr u32 kEmConnectSeconds = 10;
constexpr u32 kSendSeconds = 1;
constexpr u8 kGetAttributesAll = 0x01;
constexpr u16 kIdentityClass = 1;

struct Slot {
    u8 status = EM_FREE;
    EipcMessageRequest request;
    EipcMessageResponse response;
    u32 address = 0;
    u8 ucmm_state = EIPC_UCMM_CLOSED;
    // Serves twice: it limits the connecting, and after the request is sent it limits the wait for
    // the answer.
    u16 connect_timer = EIPS_NO_TIMER;
    u16 send_timer = EIPS_NO_TIMER;
    u16 handle = EIPC_NO_HANDLE;
};

std::array<Slot, kEipcMessageSlots> g_slots;

Slot* by_handle(u16 handle) {
    for (Slot& s : g_slots) {
        // Idle slots carry EIPC_NO_HANDLE, so without this test a report for no handle would match
        // the first idle one.
        if (handle != EIPC_NO_HANDLE && s.handle == handle) return &s;
    }
    return nullptr;
}

// The kit passes a callback nothing but the timer's number. The member pointer lets one search
// serve both of a slot's timers.
template <typename Member>
Slot* by_timer(u16 timer, Member member) {
    for (Slot& s : g_slots) {
        if (s.*member == timer) return &s;
    }
    return nullptr;
}

void end(Slot& s, u8 status) {
    eipc_common_modify_timer(s.connect_timer, 0);
    eipc_common_modify_timer(s.send_timer, 0);
    const u16 handle = s.handle;
    // The handle is cleared before the disconnect, so a closed report that follows finds no slot
    // and cannot turn EM_RESPONDED into EM_FAILED.
    s.handle = EIPC_NO_HANDLE;
    s.ucmm_state = EIPC_UCMM_CLOSED;
    s.status = status;
    eipc_client_disconnect(handle);
}

void em_connect_expired(u16 timer) {
    if (Slot* s = by_timer(timer, &Slot::connect_timer)) end(*s, EM_FAILED);
}

void send_expired(u16 timer) {
    Slot* s = by_timer(timer, &Slot::send_timer);
    // The slot may have moved on since the timer was armed; the request goes out only if it is
    // still waiting to send on an open connection.
    if (s == nullptr || s->status != EM_SENDING || s->ucmm_state != EIPC_UCMM_ESTABLISHED) return;
    EipcRequest r;
    r.service = s->request.service;
    r.cls = s->request.cls;
    r.instance = s->request.instance;
    r.attribute = s->request.attribute;
    r.has_attribute = s->request.has_attribute;
    r.data = s->request.data;
    r.data_len = s->request.data_len;
    if (eipc_client_sendUCMMRequest(s->handle, r) != EIPC_SENT) return end(*s, EM_FAILED);
    // A target that takes the request and never answers must not hold the slot for ever.
    eipc_common_modify_timer(s->connect_timer, kEmConnectSeconds);
}

u16 add(const EipcMessageRequest& request, const char* address) {
    u32 ip = 0;
    // An address that does not parse is stored as 0 and the request is queued all the same, so the
    // trouble shows in the slot's status and not in the return value.
    if (!eipc_common_set_ipaddress(address, &ip)) ip = 0;
    u16 free = EIPC_NO_SLOT;
    for (std::size_t n = 0; n < g_slots.size(); ++n) {
        Slot& s = g_slots[n];
        // Finished slots are freed here, at the next add, so a failure can be read only until
        // another message is added. A response not yet fetched keeps its slot, and when no slot is
        // free the caller gets EIPC_NO_SLOT.
        if (s.status == EM_FAILED || s.status == EM_FETCHED) {
            s.status = EM_FREE;
            s.handle = EIPC_NO_HANDLE;
            s.response = EipcMessageResponse{};
        }
        if (s.status == EM_FREE && free == EIPC_NO_SLOT) free = static_cast<u16>(n);
    }
    if (free == EIPC_NO_SLOT) return EIPC_NO_SLOT;
    Slot& s = g_slots[free];
    s.request = request;
    s.address = ip;
    s.status = EM_QUEUED;
    return free;
}

}  // namespace

void eipc_em_init() {
    for (Slot& s : g_slots) {
        s = Slot{};
        s.connect_timer = eipc_common_get_new_timer(em_connect_expired);
        s.send_timer = eipc_common_get_new_timer(send_expired);
    }
}

void eipc_em_process() {
    for (Slot& s : g_slots) {
        if (s.status != EM_QUEUED) continue;
        eipc_common_modify_timer(s.connect_timer, kEmConnectSeconds);
        s.handle = eipc_client_connectToServer(s.address);
        s.ucmm_state = EIPC_UCMM_CONNECTING;
        if (s.handle == EIPC_NO_HANDLE)
            end(s, EM_FAILED);
        else
            s.status = EM_CONNECTING;
    }
}

u16 eipc_em_add_message(const EipcMessageRequest& request, const char* address) { return add(request, address); }

u16 eipc_em_add_identity_message(const char* address) {
    EipcMessageRequest r;
    r.service = kGetAttributesAll;
    r.cls = kIdentityClass;
    r.instance = 1;
    r.has_attribute = false;
    return add(r, address);
}

u8 eipc_em_get_message_status(u16 slot) { return slot < g_slots.size() ? g_slots[slot].status : u8{EM_FREE}; }

// Only the status changes; the slot's connection and timers stay as they are.
void eipc_em_set_message_status(u16 slot, u8 status) {
    if (slot < g_slots.size()) g_slots[slot].status = status;
}

bool eipc_em_get_response(u16 slot, EipcMessageResponse* out) {
    if (slot >= g_slots.size() || out == nullptr) return false;
    *out = g_slots[slot].response;
    // Marked as fetched whatever the status was, so check for EM_RESPONDED before calling.
    g_slots[slot].status = EM_FETCHED;
    return true;
}

void eipc_em_state_changed(u16 handle, u8 state) {
    Slot* s = by_handle(handle);
    if (s == nullptr) return;
    s->ucmm_state = state;
    if (state == EIPC_UCMM_ESTABLISHED) {
        eipc_common_modify_timer(s->connect_timer, 0);
        // A repeated report of an established connection must not send the request a second time.
        if (s->status == EM_CONNECTING) {
            eipc_common_modify_timer(s->send_timer, kSendSeconds);
            s->status = EM_SENDING;
        }
    } else if (state == EIPC_UCMM_CLOSED) {
        end(*s, EM_FAILED);
    }
}

void eipc_em_response(u16 handle, const EipcResponse& r) {
    Slot* s = by_handle(handle);
    if (s == nullptr || s->status != EM_SENDING) return;
    EipcMessageResponse& out = s->response;
    out = EipcMessageResponse{};
    out.general = r.general;
    if (r.general != 0) {
        out.ext_count = static_cast<u8>(std::min<std::size_t>(r.ext_count, std::size(out.extended)));
        // The extended status is a row of little-endian words: word 1 lies in bytes 2 and 3.
        for (u8 n = 0; n < out.ext_count; ++n) out.extended[n] = load_le<u16>(r.extended + 2 * n);
    } else {
        // Data beyond the buffer are cut off without notice. The length is kept in a byte, so the
        // buffer must not grow past 255 bytes.
        out.data_len = static_cast<u8>(std::min<std::size_t>(r.data_len, sizeof out.data));
        if (out.data_len != 0) std::memcpy(out.data, r.data, out.data_len);
    }
    // An error reply also ends as EM_RESPONDED; the caller tells it apart by the general status.
    end(*s, EM_RESPONDED);
}
