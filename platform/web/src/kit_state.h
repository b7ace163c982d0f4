#pragma once
// What the kit's pieces share: its settings and handler table, and the hand-over of a finished
// request to its connection.
#include <string>
#include <vector>

#include "web/webs.h"

namespace web {

struct Handler {
    std::string prefix;
    std::string dir;
    int arg;
    WebsHandler handler;
    int flags;
};

struct KitSettings {
    std::string defaultDir;
    std::string defaultPage;
    std::string ipaddr;
    std::string host;
    WebsHeaderParser headerParser = nullptr;
    std::vector<Handler> handlers;  // in the order they are tried
    std::vector<std::pair<std::string, std::string>> published;
};
KitSettings& settings();

// The request's reply is complete: its connection sends it (after any hold) and goes on.
void requestFinished(webs_t wp);

}  // namespace web
