/*
 * Builds each reply as text in the request's own buffer and hands the finished request to its
 * connection. Formatted text goes through websWrite into websWriteBlock, which appends to the
 * buffer; nothing here touches a socket. websError and websRedirect compose a whole reply, headers
 * first, and end with websDone, which calls requestFinished. A hold or requeue mark must be set
 * before websDone, because requestFinished looks at it there to decide whether writing starts at
 * once.
 */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "kit_state.h"

// An unlisted code gives an empty string, not null, so callers can concatenate it or print it with
// %s.
const char* websErrorMsg(int code) {
    switch (code) {
        case 200: return "Data follows";
        case 204: return "No Content";
        case 301: return "Redirect";
        case 302: return "Redirect";
        case 304: return "Use local copy";
        case 400: return "Page not found";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Site or Page Not Found";
        case 405: return "Access Denied";
        case 413: return "Request Entity Too Large";
        case 500: return "Web Error";
        case 501: return "Not Implemented";
        case 503: return "Site Temporarily Unavailable. Try again.";
        default: return "";
    }
}

WebsStats& websStats() {
    static WebsStats stats;
    return stats;
}

int websWriteBlock(webs_t wp, const char* data, int length) {
    if (wp == nullptr || data == nullptr || length < 0) return -1;
    wp->reply.append(data, static_cast<std::size_t>(length));
    return length;
}

int websWrite(webs_t wp, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up its argument list, so it works on a copy and leaves the original
    // for the real formatting.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return -1;
    }
    // The extra byte holds the terminator vsnprintf writes, which is not sent: "%d" with 302
    // measures 3, takes 4 bytes and appends 3.
    std::vector<char> text(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    return websWriteBlock(wp, text.data(), n);
}

void websDone(webs_t wp, int code) {
    // Only the first call counts: a later one neither changes the code nor queues the reply twice.
    // socketProcess resets the mark before it runs a requeued request again.
    if (wp == nullptr || wp->done) return;
    wp->code = code;
    wp->done = true;
    web::requestFinished(wp);
}

void websError(webs_t wp, int code, const char* message) {
    ++websStats().errors;
    // Drops whatever a handler had already written, so that the status line comes first.
    wp->reply.clear();
    const std::string body = std::string("<html><head><title>Document Error: ") + websErrorMsg(code) +
                             "</title></head>\r\n<body><h2>Access Error: " + websErrorMsg(code) + "</h2>\r\n<p>" +
                             (message != nullptr ? message : "") + "</p></body></html>\r\n";
    // Must precede websDone: startWriting reads this flag to decide whether the connection closes
    // after the reply.
    wp->flags &= ~WEBS_KEEP_ALIVE;
    websWrite(wp,
              "HTTP/1.1 %d %s\r\nServer: GoAhead-Webs\r\nConnection: close\r\nContent-Type: text/html\r\n"
              "Content-Length: %zu\r\n\r\n",
              code, websErrorMsg(code), body.size());
    // A HEAD request gets the same headers, Content-Length included, but no body.
    if ((wp->flags & WEBS_HEAD_REQUEST) == 0) wp->reply += body;
    wp->flags |= WEBS_HEADER_DONE;
    websDone(wp, code);
}

void websRedirect(webs_t wp, const char* url) {
    ++websStats().redirects;
    std::string location = url != nullptr ? url : "/";
    if (location.find("://") == std::string::npos) {
        const bool secure = (wp->flags & WEBS_SECURE) != 0;
        const bool rooted = !location.empty() && location.front() == '/';
        location = std::string(secure ? "https://" : "http://") + websRequestHost(wp) + (rooted ? "" : "/") + location;
    }
    const std::string body = "<html><head></head><body>\r\nThis document has moved to a new <a href=\"" + location +
                             "\">location</a>.\r\n</body></html>\r\n";
    wp->flags &= ~WEBS_KEEP_ALIVE;
    websWrite(wp,
              "HTTP/1.0 302 Redirect\r\nServer: GoAhead-Webs\r\nConnection: close\r\nPragma: no-cache\r\n"
              "Cache-Control: no-cache\r\nContent-Type: text/html\r\nContent-Length: %zu\r\nLocation: %s\r\n\r\n",
              body.size(), location.c_str());
    if ((wp->flags & WEBS_HEAD_REQUEST) == 0) wp->reply += body;
    wp->flags |= WEBS_HEADER_DONE;
    websDone(wp, 302);
}

// The tick is an absolute kernel tick, not a delay. The finished reply stays in the buffer until
// socketProcess sees that tick reached.
void websHoldReply(webs_t wp, u32 tick) {
    wp->held = true;
    wp->resumeTick = tick;
}

// Unlike a hold, this discards the reply: at the tick the handler runs again from an empty buffer.
void websRequeue(webs_t wp, u32 tick) {
    wp->requeued = true;
    wp->resumeTick = tick;
}

void websSetVar(webs_t wp, const std::string& name, const std::string& value) { wp->vars[name] = value; }

std::string websGetVar(webs_t wp, const std::string& name, const std::string& fallback) {
    // Looks up with find, since indexing would add an empty entry. A variable that is set but
    // empty returns empty, not the fallback.
    const auto it = wp->vars.find(name);
    return it == wp->vars.end() ? fallback : it->second;
}

// The client's Host value ends up in the redirect's Location line and link, so one with a line
// break, quote, slash or other unlisted character is replaced by the connection's local address.
std::string websRequestHost(webs_t wp) {
    const std::string host = websGetVar(wp, "HTTP_HOST", "");
    bool valid = !host.empty() && host.size() <= 255;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) valid = false;
    }
    if (valid) return host;
    return wp->localPort > 0 ? wp->localAddr + ":" + std::to_string(wp->localPort) : wp->localAddr;
}

const char* websGetMimeType(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "application/javascript"},
        {".json", "application/json"}, {".png", "image/png"},
        {".gif", "image/gif"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},     {".txt", "text/plain"},
    };
    const std::size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a folder: "/v1.2/readme" has no
    // extension and gets text/plain.
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        std::string ext = path.substr(dot);
        // The table is in lower case, so ".HTML" matches ".html". The unsigned cast matters
        // because tolower is undefined for negative values.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [e, type] : kTypes) {
            if (ext == e) return type;
        }
    }
    return "text/plain";
}
