// The web's readers of a request: the head's end and request line, the header lines with their
// cookie, date and basic authorisation, the path check, the query values and the %XX decoding.
#include <cstddef>
#include <cstdint>
#include <string>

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
    return 0;
}
