/*
 * Keeps the web kit's settings and its table of URL handlers, and chooses the handler that answers
 * a request. The functions here share one KitSettings object, built on first use.
 * websUrlHandlerDefine sorts the table at each addition, so websUrlHandlerRequest only has to walk
 * it in order until a handler returns 1.
 */
#include <algorithm>

#include "kit_state.h"

namespace web {

KitSettings& settings() {
    static KitSettings kit;
    return kit;
}

}  // namespace web

using web::settings;

void websSetDefaultDir(const char* dir) { settings().defaultDir = dir != nullptr ? dir : ""; }
// The pointer is into the stored string and holds only until the directory is set again.
const char* websGetDefaultDir() { return settings().defaultDir.c_str(); }
void websSetDefaultPage(const char* page) { settings().defaultPage = page != nullptr ? page : ""; }
const char* websGetDefaultPage() { return settings().defaultPage.c_str(); }
void websSetIpaddr(const char* address) { settings().ipaddr = address != nullptr ? address : ""; }
void websSetHost(const char* host) { settings().host = host != nullptr ? host : ""; }
std::string websGetHostUrl() { return settings().host.empty() ? std::string() : "http://" + settings().host; }
void websSetHeaderParser(WebsHeaderParser parser) { settings().headerParser = parser; }

int websUrlHandlerDefine(const char* prefix, const char* dir, int arg, WebsHandler handler, int flags) {
    if (handler == nullptr) return -1;
    auto& table = settings().handlers;
    table.push_back({prefix != nullptr ? prefix : "", dir != nullptr ? dir : "", arg, handler, flags});
    auto rank = [](const web::Handler& h) {
        return (h.flags & WEBS_HANDLER_FIRST) != 0 ? 0 : (h.flags & WEBS_HANDLER_LAST) != 0 ? 2 : 1;
    };
    // Descending order puts a longer prefix before one it begins with: "/a/b" is tried before
    // "/a", and an empty prefix comes after both. The stable sort keeps handlers that compare
    // equal in the order they were defined.
    std::stable_sort(table.begin(), table.end(), [&](const web::Handler& a, const web::Handler& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return rank(a) == 1 && a.prefix > b.prefix;
    });
    return 0;
}

int websPublish(const char* prefix, const char* dir) {
    settings().published.emplace_back(prefix != nullptr ? prefix : "", dir != nullptr ? dir : "");
    return 0;
}

void websUrlHandlerRequest(webs_t wp) {
    // Cleared first, so that after a handler returns, the flag tells whether this run asked for
    // another.
    wp->requeued = false;
    if (wp->path.empty()) {
        websError(wp, 500, "Invalid URL");
        return;
    }
    // A copy: a handler may define or drop handlers while it runs.
    const std::vector<web::Handler> table = settings().handlers;
    for (const web::Handler& h : table) {
        // A plain text comparison, not one by path segments: "/doc" also takes "/docs/x", and an
        // empty prefix takes every path.
        if (wp->path.compare(0, h.prefix.size(), h.prefix) != 0) continue;
        if (h.handler(wp, h.prefix.c_str(), h.dir.c_str(), h.arg, wp->url.c_str(), wp->path.c_str(),
                      wp->query.c_str()) == 1) {
            if (!wp->requeued && !wp->done) {
                // Finished with nothing sent: the connection is dropped.
                wp->flags &= ~WEBS_KEEP_ALIVE;
                wp->done = true;
                web::requestFinished(wp);
            }
            return;
        }
    }
    websError(wp, 404, "Cannot open URL");
}
