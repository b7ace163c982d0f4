#pragma once
// What every handler of the JSON API shares: the reply, the "inst_status" member that ends every
// reply, the request's session, the hold of the parameter database while block data is read, and
// the typed members the documents are made of.
//
// A handler answers every path that begins with its prefix, takes its parameters from the query,
// always answers status 200 (a failure is the member "error") and returns 1. Block data is read
// under one short hold of the parameter-database semaphore, never held across a parameter write:
// the Modbus slave needs the semaphore to carry the write out.
#include <cstddef>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/types.h"
#include "json/json.h"
#include "model/cisp.h"
#include "qv_web/web_session.h"
#include "web/webs.h"

// Largest document sent; a larger one is refused whole with "Reply too large", never cut.
constexpr std::size_t kWebReplyMax = 262144;

// Sends the document (code 200) as application/json, or for another code an empty answer with
// that code; the document is deleted either way. Returns 1.
int Web_send_response(webs_t wp, JSONNODE* document, int code);

// Adds "inst_status" to the document after restarting the Modbus login time-out of the request's
// session (a write of "Reset Login Timeout" over its connection); nothing without a session.
void Web_generate_json_status_line(JSONNODE* document, webs_t wp);

namespace qv_web {

// The request's session (refreshed for 30 s), or null.
WebSession* request_session(webs_t wp);

// Ends the document with "inst_status" and sends it; answer_error first adds "error". Return 1.
int answer(webs_t wp, JSONNODE* document);
int answer_error(webs_t wp, JSONNODE* document, const char* error);

// The query's "group" as a group index 0..29; false when absent, negative or beyond.
bool resolve_group(const char* url, u8* group);

// Writes the value through the request's session's connection (Web_CISP_write); on failure adds
// "error" with the slave's refusal, or "Could not get valid session", to the document (when there
// is one) and answers false.
bool write_through_session(webs_t wp, JSONNODE* document, CISP cisp, u8 type, const void* value);

// Members of a document, named with 8-bit names (the API's names are ASCII).
void add_string(JSONNODE* node, const char* name, const std::string& text);
// A stored 16-bit text read within its field of `units` units (terminated or not).
void add_text(JSONNODE* node, const char* name, const char16be* text, std::size_t units);
void add_int(JSONNODE* node, const char* name, i32 value);
void add_number(JSONNODE* node, const char* name, f64 value);
void add_bool(JSONNODE* node, const char* name, bool value);
// A new object or array pushed into node under name (no name inside an array).
JSONNODE* add_object(JSONNODE* node, const char* name);
JSONNODE* add_array(JSONNODE* node, const char* name);
// Adds "error" with the text.
void add_error(JSONNODE* node, const char* text);

// An instant (UTC ms) as the instrument shows it: its local date in its Date Format and time of
// day, daylight saving as in force then, and that local time's offset from UTC.
struct LocalTimeText {
    char16be date[12];
    char time[16];  // HH:MM:SS
    i32 offsetMs;
};
LocalTimeText local_time_text(f64 utcMs);
// A member "DATE HH:MM:SS" of the instant in local time.
void add_local_time(JSONNODE* node, const char* name, f64 utcMs);
// The offsets of the instrument's local time from UTC over [fromMs, toMs]: the one in force at
// fromMs (its whole second), then one from each whole second on which daylight saving starts or
// ends, in order.
struct LocalOffset {
    f64 fromMs;
    i32 offsetMs;
};
std::vector<LocalOffset> local_offsets(f64 fromMs, f64 toMs);

// UTF-8 text from a query as the 16-bit text a parameter write takes: at most units - 1
// characters and a terminator.
std::vector<u16> utf16_text(const char* utf8, std::size_t units);

// Values of parameters by address, read under a ParamDbLock: the integer forms of types 0-3, 6,
// 8, 9 (a float truncated), and a text parameter within its field.
i32 param_int(CISP cisp);
f64 param_number(CISP cisp);
std::vector<json_char> param_text(CISP cisp);
// A member holding a text parameter's value.
void add_param_text(JSONNODE* node, const char* name, CISP cisp);

}  // namespace qv_web
