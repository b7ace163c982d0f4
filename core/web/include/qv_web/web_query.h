#pragma once
// Query values of the web API and the login: a named value of a URL's query, read as text, as an
// integer or as a list of entries, and the %XX decoding.
#include <cstddef>

#include "base/types.h"

// Copies the value of query parameter `name` (an occurrence counts only right after '?' or '&'
// and followed by '='; the value runs to the next '&' or the end, at most 200 characters) into
// out with at most size - 1 characters; "" when absent.
void Web_parse_url_as_str(const char* url, const char* name, char* out, std::size_t size);

// Decodes %XX escapes of in (at most size input characters) into out; '+' stays '+'. 1, or 0 on a
// malformed escape or when the output would reach size - 1 characters (out then holds what was
// decoded before). On success two 0 bytes end the output; out holds size bytes.
int Web_unescape_uri_string(char* out, std::size_t size, const char* in);

// What a query parameter that must be a whole number holds.
enum class WebQueryNumber : u8 {
    Number,     // a minus sign or none, then digits and nothing else, within 32 bits
    Absent,     // absent, or empty
    Malformed,  // anything else: never read as some other number
};

// The value (at most 49 characters) as a whole decimal number into *out (untouched unless Number).
WebQueryNumber Web_parse_url_as_number(const char* url, const char* name, i32* out);

// The value as Web_parse_url_as_number reads it; -1 when it is absent, empty or not such a number.
void Web_parse_url_as_int(const char* url, const char* name, i32* out);

// Sets flags[n] = 1 for the entries a list such as "1,4..6" selects (entries from 0, at most 99
// characters, ending at its end or a blank). A range whose end is not above its start selects
// nothing; its end is cut to count - 1; a start beyond count, a number at or beyond count before
// the last item, a stray '.', a second ".." in an item and a negative or overflowing number make
// the list invalid (entries set before stay set). Items without digits select nothing. 1 when the
// list was valid, 0 when it was invalid or empty or an argument is missing.
int Web_parse_url_as_boolean_filter(const char* url, const char* name, u8* flags, int count);
