// The JSON API's URL prefixes and their handlers, defined with the server kit in this order.
#include "qv_web/web_uri.h"

namespace {

// Pairs each JSON API path with the function that answers it, and hands the pairs to the web
// server one by one at start-up. The paths overlap, since "/api" begins all the others, so a
// request can match several entries. A new endpoint needs only a new row.
struct UriHandler {
    const char* prefix;
    WebsHandler handler;
};

// Every instrument path carries the fixed number 1. The literals last for the whole run, so the
// pointers stay valid after registration.
constexpr UriHandler kApiHandlers[] = {
    {"/api", Web_uri_api},
    {"/api/v1", Web_uri_ver},
    {"/api/v1/instruments", Web_uri_instruments},
    {"/api/v1/instruments/1/system", Web_uri_instruments_system},
    {"/api/v1/instruments/1/status", Web_uri_instruments_status},
    {"/api/v1/instruments/1/archivectrl", Web_uri_instruments_archivectrl},
    {"/api/v1/instruments/1/archivestart", Web_uri_instruments_archivestart},
    {"/api/v1/instruments/1/archivestop", Web_uri_instruments_archivestop},
    {"/api/v1/instruments/1/rack", Web_uri_rack_fitted},
    {"/api/v1/instruments/1/alarms", Web_uri_global_alarms},
    {"/api/v1/instruments/1/groups", Web_uri_groups_enabled},
    {"/api/v1/instruments/1/rtgroups", Web_uri_group_runtime_data},
    {"/api/v1/instruments/1/groups/alarms", Web_uri_group_alarms},
    {"/api/v1/instruments/1/groups/alarmack", Web_uri_group_alarm_ack},
    {"/api/v1/instruments/1/groups/notes", Web_uri_group_notes},
    {"/api/v1/instruments/1/batches", Web_uri_batches},
    {"/api/v1/instruments/1/batches/scope", Web_uri_batches_scope},
    {"/api/v1/instruments/1/batchctrl", Web_uri_batch_control},
    {"/api/v1/instruments/1/batchstart", Web_uri_batch_start},
    {"/api/v1/instruments/1/batchstop", Web_uri_batch_stop},
    {"/api/v1/instruments/1/batchstore", Web_uri_batch_store},
};

}  // namespace

void qv_web_define_api_handlers() {
    // Each handler gets no web directory, a zero argument and no flags.
    for (const UriHandler& h : kApiHandlers) websUrlHandlerDefine(h.prefix, nullptr, 0, h.handler, 0);
}
