// The web's readers of a request: the head's end and request line, the header lines with their
// cookie, date and basic authorisation, the path check, the query values (text, integer, entry
// filter), the %XX decoding and the UTF-8 of a decoded value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qv_web/web_api.h"
#include "qv_web/web_query.h"
#include "qv_web/web_request.h"
#include "qv_web/web_session.h"
#include "web/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t length = 0;
    websRec wp;
    if (web::findHead(bytes, &length) == web::Head::Complete && web::parseRequestHead(bytes.substr(0, length), wp)) {
        websParseRequestHeaders(&wp);
        std::string decoded;
        websValidateUrl(wp.path.c_str(), &decoded);
        Web_check_file_permissions(wp.url.c_str());
    }
    websGetCookieVar(bytes, "session");
    const std::string text = bytes.substr(0, bytes.find('\0'));
    char value[51];
    Web_parse_url_as_str(text.c_str(), "username", value, sizeof value);
    char out[201];
    Web_unescape_uri_string(out, sizeof out, text.c_str());
    i32 number = 0;
    Web_parse_url_as_int(text.c_str(), "group", &number);
    u8 flags[240] = {};
    Web_parse_url_as_boolean_filter(text.c_str(), "p", flags, 240);
    qv_web::utf16_text(text.c_str(), 201);
    return 0;
}
