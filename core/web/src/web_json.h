#pragma once
// Small JSON answers of the web: one string member, or the configuration-mode object.
#include <vector>

#include "json/json.h"
#include "web/webs.h"

namespace qv_web {

std::vector<json_char> wide(const char* text);
// Writes the document compactly and answers it with status 200 as application/json.
void send_json(webs_t wp, const JSONNODE* document);

}  // namespace qv_web

void websSendJSONResponse(webs_t wp, const char* key, const char* value);
void websSendJSONConfigModeResponse(webs_t wp, const char* error, const char* redirect);
