#pragma once
// The URL handlers of the JSON API. Each answers every path that begins with its prefix, always
// with status 200 and a document ending in "inst_status", and returns 1.
#include "web/webs.h"

#define QV_WEB_URI_HANDLER(name)                                                                            \
    int name(webs_t wp, [[maybe_unused]] const char* prefix, [[maybe_unused]] const char* dir,              \
             [[maybe_unused]] int arg, [[maybe_unused]] const char* url, [[maybe_unused]] const char* path, \
             [[maybe_unused]] const char* query)

// Instrument, archive and rack.
QV_WEB_URI_HANDLER(Web_uri_api);
QV_WEB_URI_HANDLER(Web_uri_ver);
QV_WEB_URI_HANDLER(Web_uri_instruments);
QV_WEB_URI_HANDLER(Web_uri_instruments_system);
QV_WEB_URI_HANDLER(Web_uri_instruments_status);
QV_WEB_URI_HANDLER(Web_uri_instruments_archivectrl);
QV_WEB_URI_HANDLER(Web_uri_instruments_archivestart);
QV_WEB_URI_HANDLER(Web_uri_instruments_archivestop);
QV_WEB_URI_HANDLER(Web_uri_rack_fitted);

// Groups, live values, alarms and notes.
QV_WEB_URI_HANDLER(Web_uri_groups_enabled);
QV_WEB_URI_HANDLER(Web_uri_group_runtime_data);
QV_WEB_URI_HANDLER(Web_uri_global_alarms);
QV_WEB_URI_HANDLER(Web_uri_group_alarms);
QV_WEB_URI_HANDLER(Web_uri_group_alarm_ack);
QV_WEB_URI_HANDLER(Web_uri_group_notes);

// Batches.
QV_WEB_URI_HANDLER(Web_uri_batches);
QV_WEB_URI_HANDLER(Web_uri_batches_scope);
QV_WEB_URI_HANDLER(Web_uri_batch_control);
QV_WEB_URI_HANDLER(Web_uri_batch_start);
QV_WEB_URI_HANDLER(Web_uri_batch_stop);
QV_WEB_URI_HANDLER(Web_uri_batch_store);

// Defines the handlers above with the server kit, with their prefixes.
void qv_web_define_api_handlers();
