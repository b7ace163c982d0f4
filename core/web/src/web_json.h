#pragma once
// Small JSON answers of the web: one string member, or the configuration-mode object; and the
// conversions of texts into the JSON kit's 16-bit strings.
#include <cstddef>
#include <string>
#include <vector>

#include "base/be.h"

#include "json/json.h"
#include "web/webs.h"

namespace qv_web {

// Each byte as one character (ASCII names and texts).
std::vector<json_char> wide(const char* text);
// UTF-8 text, decoded.
std::vector<json_char> wide_utf8(const std::string& text);
// A stored 16-bit text read within its field of `units` units.
std::vector<json_char> wide(const char16be* text, std::size_t units);
// The document's compact text, UTF-8.
std::string json_text(const JSONNODE* document);
// Writes the document compactly and answers it with status 200 as application/json.
void send_json(webs_t wp, const JSONNODE* document);

}  // namespace qv_web

void websSendJSONResponse(webs_t wp, const char* key, const char* value);
void websSendJSONConfigModeResponse(webs_t wp, const char* error, const char* redirect);
