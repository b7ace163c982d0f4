// The web's hooks as the start-up installed them, kept apart from the web task so that the
// certificate's maker reads them without it.
#include "net/ipnet.h"
#include "qv_web/qv_web.h"
#include "web_internal.h"

namespace {

WebServiceHooks g_hooks;

}  // namespace

void qv_web::store_hooks(const WebServiceHooks& hooks) { g_hooks = hooks; }

const WebServiceHooks& qv_web::hooks() { return g_hooks; }
const WebServiceHooks& qv_web_hooks() { return g_hooks; }

bool qv_web::interface_address(u32* address) {
    if (g_hooks.interface_address != nullptr) return g_hooks.interface_address(address);
    return ipnet_if_ipv4("motetsec0", address, nullptr) == 0 && *address != 0 && *address != 0xFFFFFFFFu;
}
