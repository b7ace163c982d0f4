#pragma once
// Query values of the web API and the login: a named value of a URL's query, and the %XX decoding.
#include <cstddef>

// Copies the value of query parameter `name` (an occurrence counts only right after '?' or '&'
// and followed by '='; the value runs to the next '&' or the end, at most 200 characters) into
// out with at most size - 1 characters; "" when absent.
void Web_parse_url_as_str(const char* url, const char* name, char* out, std::size_t size);

// Decodes %XX escapes of in (at most size input characters) into out; '+' stays '+'. 1, or 0 on a
// malformed escape or when the output would reach size - 1 characters (out then holds what was
// decoded before). On success two 0 bytes end the output; out holds size bytes.
int Web_unescape_uri_string(char* out, std::size_t size, const char* in);
