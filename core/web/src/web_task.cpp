// Task WEB: waits for the server to be enabled and for an address, opens the plain and TLS
// listeners with the system's handlers, serves until the block asks for a restart, and closes.
#include <atomic>
#include <cstdio>

#include "blockgen/qv_web.h"
#include "kernel/kernel.h"
#include "qv_web/qv_web.h"
#include "qv_web/web_certs.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_history.h"
#include "qv_web/web_request.h"
#include "qv_web/web_session.h"
#include "qv_web/web_uri.h"
#include "web/webs.h"
#include "web_internal.h"

namespace {

constexpr int kSelectTicksPerSecond = 2;  // a restart request is seen within half a second
constexpr int kTlsRetrySeconds = 5;
// How often the host's addresses are compared with the names the certificate holds.
constexpr int kNamesCheckSeconds = 5;

// Set by the engine each time the block starts the task, read by the task.
std::atomic<qv_web_ram_t*> g_ram{nullptr};
// Null until set_block_records has run; https_only and the task both test for that.
std::atomic<qv_web_nv_t*> g_nv{nullptr};

// Brings up one round of serving and returns only once the host has an address. closeAll undoes it
// before the next round.
void websInitialiseServer(int port) {
    socketOpen();
    std::printf("WEB - WAITING FOR IP ADDRRESS\n");
    u32 address = 0;
    while (!qv_web::interface_address(&address)) taskDelay(2 * sysClkRateGet());
    // The first octet is in the top byte: 0xC0A80105 prints as 192.168.001.005.
    std::printf("\nWEB - Server address %03u.%03u.%03u.%03u\n", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
    char text[32];
    // Formatted again without the padding, because this text becomes the server's address and host
    // name: 0xC0A80105 gives 192.168.1.5.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    qv_web::install_factory_pages();
    websSetDefaultDir("/startup");
    websSetIpaddr(text);
    websSetHost(text);
    websSetDefaultPage("home.html");
    websSetHeaderParser(websParseRequestHeaders);
    // A failure here is reported but does not end the round: the handlers are still defined and
    // the task goes on to try the TLS listener.
    if (websOpenServer(port, 0) != 0) {
        std::printf("WEB - cannot listen on port %d\n", port);
    } else {
        std::printf("Web server (HTTP) listening on port %d\n", websListenPort(false));
    }
    // The empty prefix matches any URL, and the FIRST flag puts the security check ahead of the
    // page and API handlers. The default handler with the LAST flag takes what no other handler
    // has answered.
    websUrlHandlerDefine("", nullptr, 0, websSecurityHandler, WEBS_HANDLER_FIRST);
    websUrlHandlerDefine("/", nullptr, 0, websDefaultHandler, 0);
    qv_web_define_api_handlers();
    qv_web::define_history_handlers();
    qv_web::define_signing_handlers();
    websUrlHandlerDefine("", nullptr, 0, websDefaultHandler, WEBS_HANDLER_LAST);
    websPublish("/user", "/startup");
}

// Takes down the listeners before the socket layer they stand on, then drops the sessions so that
// none carries over into the next round.
void closeAll() {
    websSSLClose();
    websCloseServer();
    socketClose();
    qv_web::reset_sessions();
}

}  // namespace

void qv_web_set_hooks(const WebServiceHooks& hooks) {
    qv_web::store_hooks(hooks);
    WebSecurityHooks security;
    security.modbus_port = hooks.modbus_port;
    // Asked through a function rather than copied, so a changed security setting counts at the
    // next call without the hooks being set again.
    security.https_only = [] { return qv_web::https_only(); };
    web_set_security_hooks(security);
    qv_web::set_https_port(hooks.https_port);
}

// Gives 0 when no hook is installed.
u8 qv_web::group_recording_status(u8 group) {
    const WebServiceHooks& h = qv_web::hooks();
    return h.group_recording_status != nullptr ? h.group_recording_status(group) : 0;
}

void qv_web::set_block_records(u8* ram, u8* nv) {
    g_ram = reinterpret_cast<qv_web_ram_t*>(ram);
    g_nv = reinterpret_cast<qv_web_nv_t*>(nv);
}

// Only the value 1 demands HTTPS. Before the block has supplied its records the answer is false.
bool qv_web::https_only() {
    const qv_web_nv_t* nv = g_nv.load();
    return nv != nullptr && nv->security == 1;
}

void qv_web::goahead_main(std::intptr_t) {
    while (true) {
        // The pointers are picked up once per round. While serving, the task keeps this pair, so
        // new records take effect after a restart request or while the server is idle.
        qv_web_ram_t* const ram = g_ram.load();
        const qv_web_nv_t* const nv = g_nv.load();
        // Idle state: no block yet, or the server is disabled. It reports status 0 where there is
        // a record to write to and looks again after a second.
        if (nv == nullptr || ram == nullptr || nv->server_enable == 0) {
            if (ram != nullptr) server_status(*ram).store(0);
            taskDelay(sysClkRateGet());
            continue;
        }
        // A port setting of 1 selects the alternative port; any other value gives the normal one.
        const int port = nv->port == 1 ? qv_web::hooks().http_alt_port : qv_web::hooks().http_port;
        websInitialiseServer(port);
        // Lives until the end of this round, so it is destroyed after closeAll and after the
        // restart request is cleared.
        const qv_web::TaskExchangeWait exchangeWait;
        // Comes before websSSLOpen, which reads the certificate files as it opens; a later renewal
        // has to go through serve_new_identity.
        qv_web::renew_certificate();
        int tls = websSSLOpen();
        // Holds the last failure printed. Retries failing for the same reason stay silent, while a
        // different reason is printed again.
        int tlsReported = 0;
        u32 tlsRetry = tickGet() + static_cast<u32>(kTlsRetrySeconds * sysClkRateGet());
        u32 namesCheck = tickGet() + static_cast<u32>(kNamesCheckSeconds * sysClkRateGet());
        while (restart_request(*ram).load() == 0) {
            server_status(*ram).store(1);
            // Work already pending skips the wait. Otherwise the select sleeps for at most half a
            // second, which also sets how soon the owed writes, chunk reads and timers below get
            // their turn on a quiet server.
            if (socketReady() || socketSelect(sysClkRateGet() / kSelectTicksPerSecond) > 0)
                server_status(*ram).store(2);
            socketProcess();
            qv_web::settle_owed_writes();
            qv_web::run_pending_chunk_reads();
            if (tls != 0 && tls != tlsReported) {
                if (tls == kTlsCannotListen) {
                    std::printf("WEB - HTTPS not served: cannot listen on port %d\n", qv_web::hooks().https_port);
                } else {
                    std::printf("WEB - HTTPS not served: the TLS set-up failed\n");
                }
                tlsReported = tls;
            }
            // The signed difference keeps the test right when the tick counter wraps. With
            // tlsRetry at 0x10 and the counter at 0xFFFFFFF0 it is -32, not yet due, whereas a
            // plain comparison would call it due.
            if (tls != 0 && static_cast<i32>(tickGet() - tlsRetry) >= 0) {
                tls = websSSLOpen();
                tlsRetry = tickGet() + static_cast<u32>(kTlsRetrySeconds * sysClkRateGet());
            }
            // An address the host gained or lost: peers reach the instrument by it, or no longer.
            if (static_cast<i32>(tickGet() - namesCheck) >= 0) {
                // The renewal runs even while TLS is down. The listener is given the new pair only
                // if it is open; otherwise the next websSSLOpen reads it from the files.
                if (qv_web::renew_certificate() && tls == 0) qv_web::serve_new_identity();
                namesCheck = tickGet() + static_cast<u32>(kNamesCheckSeconds * sysClkRateGet());
            }
        }
        server_status(*ram).store(0);
        std::printf("WEB - FORCE CLOSE\n");
        closeAll();
        // Cleared last, so whoever raised the request sees it drop to 0 only after the listeners
        // are closed and the status is 0.
        restart_request(*ram).store(0);
    }
}
