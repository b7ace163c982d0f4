#include "qv_web/web_query.h"

#include <cstring>

namespace {

constexpr std::size_t kValueMax = 200;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Web_parse_url_as_str(const char* url, const char* name, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (url == nullptr || name == nullptr || name[0] == '\0') return;
    const std::size_t nameLength = std::strlen(name);
    for (const char* p = std::strstr(url, name); p != nullptr; p = std::strstr(p + 1, name)) {
        if (p == url || (p[-1] != '?' && p[-1] != '&') || p[nameLength] != '=') continue;
        const char* value = p + nameLength + 1;
        std::size_t length = std::strcspn(value, "&");
        if (length > kValueMax) length = kValueMax;
        if (length > size - 1) length = size - 1;
        std::memcpy(out, value, length);
        out[length] = '\0';
        return;
    }
}

int Web_unescape_uri_string(char* out, std::size_t size, const char* in) {
    if (out == nullptr || in == nullptr || size < 2) return 0;
    std::size_t o = 0;
    std::size_t i = 0;
    out[0] = '\0';
    while (i < size && in[i] != '\0') {
        if (o >= size - 1) {
            out[o] = '\0';
            return 0;
        }
        char c = in[i];
        if (c == '%') {
            const int hi = in[i + 1] != '\0' ? hexValue(in[i + 1]) : -1;
            const int lo = hi >= 0 && in[i + 2] != '\0' ? hexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                out[o] = '\0';
                return 0;
            }
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        out[o++] = c;
        ++i;
    }
    out[o] = '\0';
    // Two terminators must fit: an output of size - 1 characters fails even when the input ended.
    if (o >= size - 1) return 0;
    out[o + 1] = '\0';
    return 1;
}
