#pragma once
// The web server block and its task: the block starts task "WEB" on its first configuration cycle
// and asks it to reopen its listeners after every later one; the task serves HTTP on 80 (or 8080)
// and HTTPS on 443 with the instrument's own key from /startup/certs.
#include <cstddef>

#include "base/types.h"

// What start-up hands the web: where its ports are (board.toml may move them) and what it asks of
// the rest of the instrument.
struct WebServiceHooks {
    int http_port = 80;
    int http_alt_port = 8080;
    int https_port = 443;
    int modbus_port = 502;
    // The Ethernet interface's IPv4 address (first octet most significant); false while it has none.
    bool (*interface_address)(u32* address) = nullptr;
    // The instrument's host name ("" when it has none) into out (size bytes, terminated); its
    // certificate is made for it.
    void (*host_name)(char* out, std::size_t size) = nullptr;
    // A recording group's status (3 = recording enabled).
    u8 (*group_recording_status)(u8 group) = nullptr;
};
void qv_web_set_hooks(const WebServiceHooks& hooks);
const WebServiceHooks& qv_web_hooks();

void qv_web_cold_start(u8 mode, u8* ram, u8* nv, u8 instance);
void qv_web_execute(u8 flags, u8* ram, u8* nv, u8* unused, u8 instance);
u8 qv_web_AvailAlt(u16 rule, u8* ram, u8* nv, u8 instance, u8 connection);
u8 qv_web_Effects(u16 rule, u8* ram, u8* nv, u8 instance, u8 connection);
void qv_web_start_task(u8* ram, u8* nv);

// A group's new-message flag (group 0..29) and its reset, for the JSON API.
u8 get_new_message_status(u8 group);
void clear_new_message_status(u8 group);

// The TLS listener with the instrument's key: 0, kTlsSetUpFailed or kTlsCannotListen.
inline constexpr int kTlsSetUpFailed = -1;
inline constexpr int kTlsCannotListen = -2;
int websSSLOpen();
