#pragma once
// Parameter writes of the web over a session's own Modbus/TCP connection to the instrument's
// slave (function 107, write by parameter address), so the slave applies the user's rights and
// keeps the audit trail.
#include "base/types.h"
#include "json/json.h"
#include "model/cisp.h"

// Results besides the slave's exception codes.
enum WebCispResult : u8 {
    WEB_CISP_OK = 0,
    WEB_CISP_TOO_LONG = 6,    // a text longer than its parameter holds: nothing sent
    WEB_CISP_NO_FORM = 7,     // the type has no register form
    WEB_CISP_SHORT = 8,       // not written whole, no whole reply within 5 s, or a reply too long
    WEB_CISP_WRONG_TYPE = 9,  // the type is not the parameter's
    WEB_CISP_NO_SOCKET = 10,  // no socket, address 0xFFFFFFFF or no value
};

// value: the value in memory form (u8 for types 0, 1, 9; i16 for 2; a 32-bit value for 3-6 and 8;
// a 0-ended u16 text for 7). The socket is closed and set to -1 when the exchange failed half way,
// so that a late reply cannot answer the next write.
u8 Web_CISP_write(CISP cisp, u8 type, const void* value, int* socket);

// Adds the member "error" with the result's text.
void Web_generate_json_string_from_modbus_excp(JSONNODE* node, u8 result);

namespace qv_web {
// The frame of a write (empty when the type has no register form); for tests and the fuzzer.
bool build_cisp_frame(CISP cisp, u8 type, const void* value, u8 unit, u8* frame, u32* length);
// One request and its whole reply (at most kReplyMax bytes) within 5 s; on failure the socket is
// closed and -1.
constexpr u32 kReplyMax = 260;
bool modbus_exchange(int* socket, const u8* frame, u32 length, u8* reply, u32* replyLength);
// A write whose answer does not matter (refused as by Web_CISP_write; WEB_CISP_SHORT when what the
// socket still owed failed): it leaves with settle_owed_writes, after the web's replies of the
// round, or before the next request on the socket, which also reads its reply first.
u8 post_cisp_write(CISP cisp, u8 type, const void* value, int* socket);
// Sends the posted writes and reads the replies of those sent before that have come (the web task,
// after the replies of a round are written).
void settle_owed_writes();
// Closes a session's connection (when open) and forgets what it owed; the socket becomes -1.
void close_modbus(int* socket);
// Reads one register of a parameter (function 104) over the socket; false when no answer came.
bool modbus_read_register(int* socket, CISP cisp, u16* value);
}  // namespace qv_web
