#pragma once
// The web server's own request and response plumbing over the kit: the header parser (which also
// takes the session id out of the "session" cookie), the cookie reader, the response head that
// every JSON reply, redirect and error page uses, the redirect to HTTPS and the file handler that
// serves the pages under /startup.
#include <cstddef>
#include <string>

#include "base/types.h"
#include "web/webs.h"

constexpr std::size_t kCookieValueMax = 115;

// Content types of websResponse.
enum WebContentType : int { WEB_HTML = 0, WEB_TEXT = 1, WEB_JSON = 2, WEB_JAVASCRIPT = 3 };

void websParseRequestHeaders(webs_t wp);
// The value of the cookie pair named exactly `name` (up to ';', a blank or the end, at most 115
// characters), or "?" when there is none.
std::string websGetCookieVar(const std::string& cookie, const std::string& name);
// Writes the head (unless already written) and the message followed by CR LF as the body, then
// finishes the request with `code`.
void websResponse(webs_t wp, int code, const char* message, const char* location, int contentType);
void websRedirectToSecure(webs_t wp, const char* url);
int websDefaultHandler(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                       const char* query);

namespace qv_web {
// The HTTPS port that redirects name (443 unless board.toml moves it).
void set_https_port(int port);
int https_port();
// "Sun, 06 Nov 1994 08:49:37 GMT" of seconds since 1970, and back (0 for a text that is no date).
std::string http_date(u32 seconds);
u32 parse_http_date(const std::string& text);
}  // namespace qv_web
