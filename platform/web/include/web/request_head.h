#pragma once
// The pure part of reading a request: where its head ends and what its request line says.
#include <cstddef>
#include <string_view>

#include "web/webs.h"

namespace web {

constexpr std::size_t kHeadLimit = 8 * 1024;
constexpr long kBodyLimit = 8 * 1024;

enum class Head {
    Incomplete,  // no blank line yet, and still within the limit
    Complete,    // *length is the head's size, blank line included
    TooLarge,    // no blank line within the limit
};
Head findHead(std::string_view buffer, std::size_t* length);

// The value of a hexadecimal digit, as of a %-escape in a URL; -1 for any other character.
int hexValue(char c);

// Fills method, url, path, query, protocol and headers from a complete head; false when the
// request line is malformed (three fields, a known method, an HTTP/1.x protocol, a URL beginning
// with '/' and holding no control character or blank).
bool parseRequestHead(std::string_view head, websRec& wp);

// True when the head's lines could frame the body otherwise for a proxy in front of the kit than
// for the kit: a blank inside a field name or before its colon (or a line continued from the one
// before), Content-Length fields or members that differ, or Content-Length beside
// Transfer-Encoding. Such a request is refused and its connection closed.
bool headFramingAmbiguous(std::string_view headers);

// True when the head's lines ask for a body framing the kit does not take (Transfer-Encoding).
bool headHasTransferEncoding(std::string_view headers);

}  // namespace web
