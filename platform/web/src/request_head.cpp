#include "web/request_head.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace web {
namespace {

bool isToken(std::string_view s, std::initializer_list<std::string_view> allowed) {
    for (std::string_view a : allowed) {
        if (s == a) return true;
    }
    return false;
}

bool lowerEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

}  // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Head findHead(std::string_view buffer, std::size_t* length) {
    // A head ends at the first empty line; lines end in LF with an optional CR before it.
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = buffer.find('\n', start);
        if (lf == std::string_view::npos || lf >= kHeadLimit) break;
        const std::size_t lineLength = lf - start;
        if (start > 0 && (lineLength == 0 || (lineLength == 1 && buffer[start] == '\r'))) {
            *length = lf + 1;
            return Head::Complete;
        }
        start = lf + 1;
    }
    return buffer.size() >= kHeadLimit ? Head::TooLarge : Head::Incomplete;
}

bool parseRequestHead(std::string_view head, websRec& wp) {
    const std::size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view url = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view protocol = line.substr(sp2 + 1);
    if (!isToken(method, {"GET", "HEAD", "POST"})) return false;
    if (!isToken(protocol, {"HTTP/1.0", "HTTP/1.1"})) return false;
    if (url.empty() || url.front() != '/') return false;
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    }
    wp.method = method;
    wp.protocol = protocol;
    const std::size_t q = url.find('?');
    wp.query = q == std::string_view::npos ? std::string() : std::string(url.substr(q + 1));
    // Every decision is made on the folded path, the URL's too; a path that does not fold is left
    // empty and the request refused whole.
    if (websValidateUrl(std::string(url.substr(0, q)).c_str(), &wp.path) == 0) {
        wp.url = wp.path + std::string(url.substr(std::min(q, url.size())));
    } else {
        wp.path.clear();
        wp.url = url;
    }
    wp.headers = head.substr(lf + 1);
    if (method == "HEAD") wp.flags |= WEBS_HEAD_REQUEST;
    if (method == "POST") wp.flags |= WEBS_POST_REQUEST;
    return true;
}

namespace {

// Calls each(name, value) for every field line of the head until it answers false; the name is
// what comes before the line's first colon, the value what follows, without its blanks at either end.
template <typename Each>
void forEachField(std::string_view headers, Each each) {
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find('\n', start);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (!each(line, std::string_view())) return;
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (!each(line.substr(0, colon), value)) return;
    }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool headFramingAmbiguous(std::string_view headers) {
    bool ambiguous = false;
    bool transferEncoding = false;
    std::string_view length;  // the first Content-Length member
    bool hasLength = false;
    forEachField(headers, [&](std::string_view name, std::string_view value) {
        // A blank before the colon, or a line continued from the one before: a proxy may take the
        // name (and so the framing) otherwise than we do.
        if (std::any_of(name.begin(), name.end(), blank)) {
            ambiguous = true;
            return false;
        }
        if (lowerEquals(name, "transfer-encoding")) transferEncoding = true;
        if (!lowerEquals(name, "content-length")) return true;
        // Every member of every Content-Length field must say the same.
        std::size_t at = 0;
        while (at <= value.size()) {
            std::size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            std::string_view member = value.substr(at, comma - at);
            while (!member.empty() && blank(member.front())) member.remove_prefix(1);
            while (!member.empty() && blank(member.back())) member.remove_suffix(1);
            if (hasLength && member != length) ambiguous = true;
            length = member;
            hasLength = true;
            at = comma + 1;
        }
        return !ambiguous;
    });
    return ambiguous || (hasLength && transferEncoding);
}

bool headHasTransferEncoding(std::string_view headers) {
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find('\n', start);
        if (end == std::string_view::npos) end = headers.size();
        const std::string_view line = headers.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && lowerEquals(line.substr(0, colon), "transfer-encoding")) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace web

int websValidateUrl(const char* path, std::string* folded) {
    std::string decoded;
    std::string_view in(path == nullptr ? "" : path);
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return -1;
            const int hi = web::hexValue(in[i + 1]);
            const int lo = web::hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return -1;
            c = static_cast<char>(hi * 16 + lo);
            // An escaped separator would let a segment hide a step out of the tree.
            if (c == '/') return -1;
            i += 2;
        }
        if (c == '\0' || c == '\\') return -1;
        decoded += c;
    }
    if (decoded.empty() || decoded.front() != '/') return -1;
    // Empty and "." segments name nothing of their own: dropped, so that one spelling is left for
    // every decision and for the host folder alike.
    std::string out;
    std::size_t start = 1;
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment = std::string_view(decoded).substr(start, end - start);
        if (segment == "..") return -1;
        if (!segment.empty() && segment != ".") {
            out += '/';
            out += segment;
        }
        start = end + 1;
    }
    // A path ending in a separator (or in ".") still names a folder.
    const bool folder = decoded.back() == '/' || decoded.ends_with("/.");
    if (out.empty() || folder) out += '/';
    if (folded != nullptr) *folded = out;
    return 0;
}

bool websPathIsFolded(const std::string& path) {
    std::string folded;
    return websValidateUrl(path.c_str(), &folded) == 0 && folded == path;
}
