/*
 * Turns a request's header text into fields and flags of the connection record, and writes
 * answers: short messages, redirects to HTTPS, and files from the page folder.
 * websParseRequestHeaders has to run before an answer is written, because its flags choose between
 * 304 and the file, set the Connection header and supply the session cookie that websResponse
 * sends back. Both websResponse and the file handler mark the header as written and finish with
 * websDone, so a caller must not write after them. The HTTPS port is kept here between requests
 * and enters the redirect's address.
 */
#include "qv_web/web_request.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include "ios/ios.h"
#include "kernel/clock.h"
#include "systime/time_conversion.h"

namespace {

// Shared by all requests; 443 is the scheme's default and is left out of redirect addresses.
int g_httpsPort = 443;

constexpr const char* kServer = "GoAhead-Webs";
constexpr std::size_t kBasicDecodedMax = 254;
constexpr std::size_t kSecureLocationMax = 4176;
constexpr u32 kOneYearSeconds = 365u * 86400u;

const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each character adds 6 bits, and a byte is taken out as soon as 8 are there. For "TWFu", T (19)
// and W (22) make 12 bits: the upper 8 give 77, 'M', and 4 wait for the next character. Bits left
// over at the end are dropped.
std::string base64Decode(const std::string& in, std::size_t max) {
    std::string out;
    u32 bits = 0;
    int count = 0;
    for (char c : in) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        if (v < 0) break;  // '=' or anything else ends the data
        bits = (bits << 6) | static_cast<u32>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Stops at the limit, so a longer text is cut to its first max bytes and not refused.
            if (out.size() >= max) break;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

void parseAuthorization(webs_t wp, const std::string& value) {
    const std::size_t blank = value.find(' ');
    // The scheme is compared without regard to case. Another scheme, or one with nothing after it,
    // leaves the user, the password and the flag as they were.
    if (lower(value.substr(0, blank)) != "basic" || blank == std::string::npos) return;
    const std::string decoded = base64Decode(value.substr(blank + 1), kBasicDecodedMax);
    const std::size_t colon = decoded.find(':');
    // Split at the first colon, so a password may contain colons. Without a colon both fields
    // become empty, yet the flag below still records that Basic was used.
    wp->userName = colon == std::string::npos ? std::string() : decoded.substr(0, colon);
    wp->password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
    wp->flags |= WEBS_AUTH_BASIC;
}

const char* contentTypeLine(int type) {
    switch (type) {
        case WEB_TEXT: return "Content-Type: text/plain\r\n";
        case WEB_JSON: return "Content-Type: application/json\r\n";
        case WEB_JAVASCRIPT: return "Content-Type: application/javascript\r\n";
        default: return "Content-Type: text/html\r\n";
    }
}

std::string dateLine() {
    const u32 now = kernel::realtimeGet();
    // A clock reading of 0 counts as not set, and the Date line is left out.
    return now == 0 ? std::string() : "Date: " + qv_web::http_date(now) + "\r\n";
}

// The host part of a Host value ("name", "name:port", "[v6]:port").
std::string hostWithoutPort(const std::string& host) {
    // An IPv6 address in brackets contains colons itself, so it is cut after the bracket:
    // "[::1]:80" gives "[::1]", and "name:80" gives "name".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    // Only the text is lowered, so the prefix must be given in lower case.
    return text.size() >= n && lower(text.substr(0, n)) == prefix;
}

}  // namespace

void qv_web::set_https_port(int port) { g_httpsPort = port; }
int qv_web::https_port() { return g_httpsPort; }

std::string qv_web::http_date(u32 seconds) {
    BrokenDownTime bd{};
    calendar::seconds_to_time(bd, seconds);
    char text[40];
    // Months count from 0 here, as in the table. The remainders keep an odd weekday or month
    // inside the tables.
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02u:%02u:%02u GMT", kDays[bd.weekday % 7], bd.day,
                  kMonths[bd.month % 12], bd.year, bd.hour, bd.minute, bd.second);
    return text;
}

// Returns 0 for a text it cannot read, which the caller takes as no date. Only the order "day,
// date month year time" is read, and always as UTC; the weekday is not compared with the date.
u32 qv_web::parse_http_date(const std::string& text) {
    char day[4] = {}, month[4] = {};
    unsigned d = 0, y = 0, h = 0, m = 0, s = 0;
    if (std::sscanf(text.c_str(), "%3s, %u %3s %u %u:%u:%u", day, &d, month, &y, &h, &m, &s) != 7) return 0;
    const auto* found = std::find_if(std::begin(kMonths), std::end(kMonths),
                                     [&](const char* name) { return std::strcmp(name, month) == 0; });
    // Rejects out-of-range fields before they are narrowed to 8 and 16 bits, where 256 hours would
    // otherwise turn into 0.
    if (found == std::end(kMonths) || d > 31 || h > 23 || m > 59 || s > 59 || y > 9999) return 0;
    BrokenDownTime bd{};
    bd.day = static_cast<u8>(d);
    bd.month = static_cast<u8>(found - std::begin(kMonths));
    bd.year = static_cast<i16>(y);
    bd.hour = static_cast<u8>(h);
    bd.minute = static_cast<u8>(m);
    bd.second = static_cast<u8>(s);
    const i64 seconds = calendar::time_to_seconds(bd);
    // Dates before the epoch of the calendar become 0, the same as unreadable ones.
    return seconds < 0 ? 0 : static_cast<u32>(seconds);
}

// Gives the first cookie of exactly this name, or "?" when there is none. The value ends at the
// first blank or tab and is cut to kCookieValueMax.
std::string websGetCookieVar(const std::string& cookie, const std::string& name) {
    std::size_t start = 0;
    while (start < cookie.size()) {
        std::size_t end = cookie.find(';', start);
        if (end == std::string::npos) end = cookie.size();
        std::size_t k = start;
        while (k < end && (cookie[k] == ' ' || cookie[k] == '\t')) ++k;
        const std::size_t eq = cookie.find('=', k);
        // The '=' must lie before this cookie's semicolon, otherwise a cookie without one would
        // borrow the '=' of the next.
        if (eq < end && cookie.compare(k, eq - k, name) == 0 && eq - k == name.size()) {
            std::string value = cookie.substr(eq + 1, end - eq - 1);
            value = value.substr(0, value.find_first_of(" \t"));
            return value.substr(0, kCookieValueMax);
        }
        start = end + 1;
    }
    return "?";
}

void websParseRequestHeaders(webs_t wp) {
    // Set first, so that a request without this header has an empty variable and not an absent
    // one.
    websSetVar(wp, "HTTP_AUTHORIZATION", "");
    std::size_t start = 0;
    const std::string& text = wp->headers;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // The name ends at the first colon or blank; a line with neither is all name and has an
        // empty value.
        const std::size_t keyEnd = std::min(line.find_first_of(": \t"), line.size());
        const std::string key = lower(line.substr(0, keyEnd));
        std::size_t v = line.find(':', keyEnd) == keyEnd ? keyEnd + 1 : keyEnd;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        const std::string value = v < line.size() ? line.substr(v) : std::string();
        std::string var = "HTTP_";
        // "If-Modified-Since" becomes HTTP_IF_MODIFIED_SINCE, the usual CGI form.
        for (char c : key) var += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        websSetVar(wp, var, value);
        if (key == "user-agent") {
            wp->userAgent = value;
        } else if (key == "authorization") {
            parseAuthorization(wp, value);
        } else if (key == "content-length") {
            // A length that is no number is refused by the kit (-1) rather than read as 0: the
            // body would otherwise be taken for the next request.
            char* rest = nullptr;
            errno = 0;
            const long n = std::strtol(value.c_str(), &rest, 10);
            // errno is cleared before the conversion because strtol reports overflow only there.
            // "12x", "-5" and an empty value all end as -1, while 0 is a valid length that leaves
            // WEBS_CLEN clear.
            const bool number = !value.empty() && *rest == '\0' && value.front() != '-' && errno == 0;
            wp->clen = number ? n : -1;
            if (number && n > 0) {
                wp->flags |= WEBS_CLEN;
                websSetVar(wp, "CONTENT_LENGTH", value);
            }
        } else if (key == "content-type") {
            websSetVar(wp, "CONTENT_TYPE", value);
        } else if (key == "connection") {
            if (lower(value) == "keep-alive") wp->flags |= WEBS_KEEP_ALIVE;
        } else if (key == "cookie") {
            wp->flags |= WEBS_COOKIE;
            wp->cookie = value;
            wp->sessionCookie = websGetCookieVar(value, "session");
        } else if (key == "if-modified-since") {
            // Anything after a semicolon is dropped before the date is read; an unreadable date
            // leaves the request unconditional.
            const u32 since = qv_web::parse_http_date(value.substr(0, value.find(';')));
            if (since != 0) {
                wp->since = since;
                wp->flags |= WEBS_IF_MODIFIED;
            }
        }
    }
}

// Writes the header unless it is already marked as written, then the message, and ends the
// request. A null message gives an answer without a body; a location makes it a redirect.
void websResponse(webs_t wp, int code, const char* message, const char* location, int contentType) {
    const std::size_t length = message != nullptr ? std::strlen(message) : 0;
    if ((wp->flags & WEBS_HEADER_DONE) == 0) {
        // Marked before the first write, so a second answer for the same request cannot put
        // another header into the stream.
        wp->flags |= WEBS_HEADER_DONE;
        websWrite(wp, "%s %d %s\r\n", location != nullptr ? "HTTP/1.0" : "HTTP/1.1", code, websErrorMsg(code));
        websWrite(wp, "Server: %s\r\n%s", kServer, dateLine().c_str());
        if (code == 401 && (wp->flags & WEBS_AUTH_DIGEST) == 0) {
            websWrite(wp, "WWW-Authenticate: Basic realm=\"%s\"\r\n", websGetHostUrl().c_str());
        }
        websWrite(wp, "%s",
                  (wp->flags & WEBS_KEEP_ALIVE) != 0 ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
        // What these answers carry (the session's cookie, its user's data) is never stored by a
        // browser: a page shown again after a logout would show it.
        websWrite(wp, "Pragma: no-cache\r\nCache-Control: no-store\r\n%s", contentTypeLine(contentType));
        // The 2 extra bytes are the line end written after the message: 10 characters are
        // announced as 12. Without them a kept connection would read that line end as part of the
        // next answer. A HEAD request gets the same number but no body.
        websWrite(wp, "Content-Length: %zu\r\n", length == 0 ? 0 : length + 2);
        if (location != nullptr) websWrite(wp, "Location: %s\r\n", location);
        // The cookie goes back always; "(null)" when the request had none. SameSite keeps a
        // cross-site page from making a logged-in browser's requests.
        const char* session = wp->sessionCookie ? wp->sessionCookie->c_str() : "(null)";
        // This line also carries the blank line that ends the header, so further header lines
        // belong above it.
        websWrite(wp, "Set-Cookie: session=%s; path=/; max-age=3600; HttpOnly%s; SameSite=Strict\r\n\r\n", session,
                  (wp->flags & WEBS_SECURE) != 0 ? "; Secure" : "");
    }
    if ((wp->flags & WEBS_HEAD_REQUEST) == 0 && length > 0) {
        websWriteBlock(wp, message, static_cast<int>(length));
        websWrite(wp, "\r\n");
    }
    websDone(wp, code);
}

// Sends the client to the same host and path over HTTPS. The host comes from the request without
// its port, since the port of plain HTTP would be wrong there.
void websRedirectToSecure(webs_t wp, const char* url) {
    ++websStats().redirects;
    std::string path = url != nullptr ? url : "";
    if (path.find("http://") == std::string::npos && !path.empty() && path.front() == '/') path.erase(0, 1);
    const std::string host = hostWithoutPort(websRequestHost(wp));
    std::string location = "https://";
    location += host;
    if (g_httpsPort != 443) {
        location += ':';
        location += std::to_string(g_httpsPort);
    }
    location += '/';
    location += path;
    if (location.size() > kSecureLocationMax) location.resize(kSecureLocationMax);
    // Cleared so that websResponse does write the status and Location lines.
    wp->flags &= ~WEBS_HEADER_DONE;
    websResponse(wp, 302,
                 "<html><head></head><body>\r\n        This web server does not allow unsecure connections.\r\n"
                 "        </body></html>\r\n",
                 location.c_str(), WEB_HTML);
}

// Serves a file below the default folder. It returns 1 on every path, which tells the kit that the
// request is taken.
int websDefaultHandler(webs_t wp, const char*, const char*, int, const char*, const char* path, const char*) {
    using namespace ios;
    // The kit has folded the path once; it is not decoded again here.
    const std::string folded = path != nullptr ? path : "";
    // Login and logout are taken here without an answer or websDone, so they never fall through to
    // the file lookup.
    if (folded.rfind("/auth/login", 0) == 0 || folded.rfind("/auth/logout", 0) == 0) return 1;
    if (!websPathIsFolded(folded)) {
        websError(wp, 500, "Invalid URL");
        return 1;
    }
    // The private keys live beside the pages but are never served, in any case a folder might
    // ignore.
    if (startsWithNoCase(folded + "/", "/certs/")) {
        // The slash added for the test makes "/certs" itself match along with what lies below it,
        // but not "/certs2". The answer is the same as for a file that does not exist.
        websError(wp, 404, "Cannot open URL");
        return 1;
    }
    std::string local = std::string(websGetDefaultDir()) + folded;
    if (local.size() > 1 && (local.back() == '/' || local.back() == '\\')) local.pop_back();
    FileStat st{};
    // A failed stat is not answered here; the open below fails too and gives the 404.
    if (iosStat(local.c_str(), &st) == 0 && st.isDirectory) {
        std::string base = folded;
        if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
        // "/docs" and "/docs/" both lead to the default page inside the folder. Redirecting,
        // instead of serving it under the folder's address, lets relative links in the page
        // resolve properly.
        websRedirect(wp, (base + "/" + websGetDefaultPage()).c_str());
        return 1;
    }
    const int fd = iosOpen(local.c_str(), O_RDONLY);
    if (fd < 0) {
        websError(wp, 404, "Cannot open URL");
        return 1;
    }
    // Asked again on the open file, so that size and time belong to the file that is read, even if
    // the name was replaced after the first stat.
    if (iosFstat(fd, &st) != 0) {
        iosClose(fd);
        websError(wp, 400, "Cannot stat page for URL");
        return 1;
    }
    ++websStats().localHits;
    // Equal times count as unchanged, since the browser returns the Last-modified value it was
    // given.
    const bool notModified = (wp->flags & WEBS_IF_MODIFIED) != 0 && st.modified <= static_cast<std::int64_t>(wp->since);
    const std::string date = dateLine();
    websWrite(wp, "HTTP/1.0 %s\r\n%s", notModified ? "304 Use local copy" : "200 OK", date.c_str());
    websWrite(wp, "X-Frame-Options: DENY\r\nServer: %s\r\n", kServer);
    if (st.modified > 0) {
        websWrite(wp, "Last-modified: %s\r\n", qv_web::http_date(static_cast<u32>(st.modified)).c_str());
    }
    if (!notModified && st.size > 0)
        websWrite(wp, "Content-length: %llu\r\n", static_cast<unsigned long long>(st.size));
    websWrite(wp, "Content-type: %s\r\n", websGetMimeType(folded));
    if ((wp->flags & WEBS_KEEP_ALIVE) != 0) websWrite(wp, "Connection: keep-alive\r\n");
    websWrite(wp, "Cache-control: max-age=%u\r\n\r\n", kOneYearSeconds);
    // This header was written without websResponse, so the flag has to be set by hand to prevent a
    // second one.
    wp->flags |= WEBS_HEADER_DONE;
    // Neither answer has a body, but the file is open by now and must be closed on this way out
    // too.
    if (notModified || (wp->flags & WEBS_HEAD_REQUEST) != 0) {
        iosClose(fd);
        websDone(wp, notModified ? 304 : 200);
        return 1;
    }
    char buffer[8192];
    std::uint64_t sent = 0;
    long n = 0;
    // The size is tested before reading, so an empty file is never read. A read that returns 0 or
    // an error ends the loop early and leaves sent short of the size.
    while (sent < st.size && (n = iosRead(fd, buffer, sizeof buffer)) > 0) {
        websWriteBlock(wp, buffer, static_cast<int>(n));
        sent += static_cast<std::uint64_t>(n);
    }
    iosClose(fd);
    if (sent != st.size) {
        // A file that changed under the read would not match its announced length.
        wp->flags &= ~WEBS_KEEP_ALIVE;
    }
    wp->numbytes = static_cast<long>(sent);
    websDone(wp, 200);
    return 1;
}
