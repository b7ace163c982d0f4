/*
 * Converts texts to and from the JSON kit's 16-bit strings and answers requests with small JSON
 * documents. The two reply functions build a document from widened strings, pass it to send_json
 * and delete it afterwards. send_json turns it into UTF-8 bytes through json_text and leaves
 * headers and the end of the request to websResponse, so the connection must not be written to
 * after it.
 */
#include "web_json.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "qv_web/web_request.h"
#include "strings/unicode.h"

namespace {

constexpr std::size_t kShortReplyMax = 1024;

}  // namespace

// A null text gives the same result as an empty one: a lone terminator, so data() can go straight
// to the kit.
std::vector<json_char> qv_web::wide(const char* text) {
    std::vector<json_char> out;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
    out.push_back(0);
    return out;
}

std::vector<json_char> qv_web::wide_utf8(const std::string& text) {
    // Decoded in pieces cut before a lead byte, so any length fits the decoder's 16-bit capacity.
    constexpr std::size_t kPiece = 0x4000;
    std::vector<json_char> out;
    // A piece never decodes to more units than it has bytes: room for the longest piece only, not a
    // cleared 32 KiB for every short text of a reply.
    std::vector<char16be> units(std::min(kPiece, text.size()) + 1);
    for (std::size_t pos = 0; pos < text.size();) {
        // If a three-byte character starts at byte 16383, the cut moves back from 16384 to 16383
        // and the character opens the next piece. The step back stops at pos + 1, so even a run of
        // continuation bytes makes progress.
        std::size_t end = std::min(text.size(), pos + kPiece);
        while (end < text.size() && end > pos + 1 && (static_cast<u8>(text[end]) & 0xC0) == 0x80) --end;
        const std::string piece = text.substr(pos, end - pos);
        const u16 n = utf8ToUtf16String(units.data(), piece.c_str(), static_cast<u16>(units.size()));
        for (u16 i = 0; i < n; ++i) out.push_back(units[i].get());
        pos = end;
    }
    out.push_back(0);
    return out;
}

std::vector<json_char> qv_web::wide(const char16be* text, std::size_t units) {
    std::vector<json_char> out;
    for (std::size_t i = 0; text != nullptr && i < units && text[i].get() != 0; ++i) out.push_back(text[i].get());
    out.push_back(0);
    return out;
}

std::string qv_web::json_text(const JSONNODE* document) {
    // The kit hands the UTF-8 bytes out one per 16-bit unit.
    json_char* text = json_write(document);
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(text[i]);
    // The kit allocated the text, so it goes back through the kit's own release, after the bytes
    // are copied.
    json_free(text);
    return bytes;
}

void qv_web::send_json(webs_t wp, const JSONNODE* document) {
    std::string narrow = json_text(document);
    if (narrow.size() > kShortReplyMax) narrow.resize(kShortReplyMax);
    // websResponse writes a header only while this flag is clear; left set, the answer would be a
    // bare body.
    wp->flags &= ~WEBS_HEADER_DONE;
    websResponse(wp, 200, narrow.c_str(), nullptr, WEB_JSON);
}

void websSendJSONResponse(webs_t wp, const char* key, const char* value) {
    JSONNODE* document = json_new(JSON_NODE);
    json_push_back(document, json_new_a(qv_web::wide(key).data(), qv_web::wide(value).data()));
    qv_web::send_json(wp, document);
    json_delete(document);
}

void websSendJSONConfigModeResponse(webs_t wp, const char* error, const char* redirect) {
    JSONNODE* document = json_new(JSON_NODE);
    JSONNODE* inner = json_new(JSON_NODE);
    json_set_name(inner, qv_web::wide("configmode").data());
    json_push_back(inner, json_new_a(qv_web::wide("error").data(), qv_web::wide(error).data()));
    json_push_back(inner, json_new_a(qv_web::wide("redirect").data(), qv_web::wide(redirect).data()));
    // The document owns the inner object from here on, so deleting the document releases both.
    json_push_back(document, inner);
    qv_web::send_json(wp, document);
    json_delete(document);
}
