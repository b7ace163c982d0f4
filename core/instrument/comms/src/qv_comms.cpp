// The serial communications block: cold start, availability by protocol, the effect that re-opens
// the port, and the accessors.
#include "blockgen/qv_comms.h"

#include "access/rights.h"
#include "comms/comms.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"

namespace {

constexpr u8 kEngine = 0;
constexpr u16 kLineRule = 0;        // Protocol, Baud, Parity, Stop Bits, Timeout, Data Bits
constexpr u16 kAsciiOnlyRule = 1;   // Data Bits and the framing characters
constexpr u16 kFirstGroupRule = 2;  // Group 1 .. Group 30 use rules 2 .. 31
constexpr u16 kLastGroupRule = kFirstGroupRule + COMMS_MESSAGE_GROUPS - 1;
constexpr u8 kEightDataBits = 1;

// One slot: installing again replaces the earlier function, and installing null makes
// exe_initialiseSerial do nothing.
SerialReinitialiseFn g_reinitialise = nullptr;

const qv_comms_nv_t* nv_record() {
    return reinterpret_cast<const qv_comms_nv_t*>(exe_get_nv_data(make_block_key(qv_comms_CLASS_ID, 0)));
}

// A byte setting, 0 before the block data exist.
u8 read_field(u8 qv_comms_nv_t::*field) {
    // The record is looked up on each read, so an accessor called early returns 0 and later calls
    // pick up the real setting once the record exists.
    const qv_comms_nv_t* n = nv_record();
    return n != nullptr ? n->*field : u8{0};
}

}  // namespace

void comms_set_serial_reinitialise(SerialReinitialiseFn fn) { g_reinitialise = fn; }

void exe_initialiseSerial() {
    if (g_reinitialise != nullptr) g_reinitialise();
}

void qv_comms_execute(u8, u8*, u8*, u8*, u8) {}

void qv_comms_Initialise() {}

// Works on the record passed in, not the one nv_record finds, and does not itself call for the
// port to be re-opened.
void qv_comms_cold_start(u8, u8*, u8* nv, u8) {
    auto* n = reinterpret_cast<qv_comms_nv_t*>(nv);
    instrument_block::nv_write_u8(&n->protocol, COMMS_MODBUS_SLAVE, kEngine);
    instrument_block::nv_write_u8(&n->baud, 6, kEngine);  // 38400
    instrument_block::nv_write_u8(&n->parity, 0, kEngine);
    instrument_block::nv_write_u8(&n->stop_bits, 0, kEngine);
    // nv_write takes raw bytes, so the value is first put into bei16 and stored in that type's
    // byte form rather than the processor's own.
    const bei16 timeout = i16{1000};
    instrument_block::nv_write(&n->timeout, timeout.bytes(), sizeof timeout, kEngine);
    instrument_block::nv_write_u8(&n->data_bits, kEightDataBits, kEngine);
    instrument_block::nv_write_u8(&n->first_start_char, 0, kEngine);
    instrument_block::nv_write_u8(&n->second_start_char, 0, kEngine);
    instrument_block::nv_write_u8(&n->first_end_char, 13, kEngine);
    instrument_block::nv_write_u8(&n->second_end_char, 10, kEngine);
    const u8 none[COMMS_MESSAGE_GROUPS] = {};
    // Writes 30 bytes, so the spare byte after the groups is not covered.
    instrument_block::nv_write(n->message_group, none, sizeof none, kEngine);
}

// Answers 1 only when both tests pass. The protocol test covers rules 1 to 31; rule 0 rests on the
// connection's permission alone. For example, rule 5 is Group 4: under Modbus slave it answers 0
// whatever rights the connection has.
u8 qv_comms_AvailAlt(u16 rule, u8*, u8* nv, u8, u8 connection) {
    const auto* n = reinterpret_cast<const qv_comms_nv_t*>(nv);
    const bool ascii_only = rule == kAsciiOnlyRule || (rule >= kFirstGroupRule && rule <= kLastGroupRule);
    if (ascii_only && n->protocol != COMMS_ASCII_INPUT) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 qv_comms_Effects(u16 rule, u8*, u8* nv, u8, u8) {
    if (rule != kLineRule) return 1;
    auto* n = reinterpret_cast<qv_comms_nv_t*>(nv);
    // The Modbus protocols always run eight data bits; seven is for the ASCII input only.
    if (n->protocol != COMMS_ASCII_INPUT) instrument_block::nv_write_u8(&n->data_bits, kEightDataBits, kEngine);
    // Comes after the data bits are corrected, because re-opening re-reads the settings; in the
    // other order a change from ASCII input with seven bits to Modbus would open the port with
    // seven.
    exe_initialiseSerial();
    return 1;
}

u8* qv_commsGetNonVolConfigData() { return exe_get_nv_data(make_block_key(qv_comms_CLASS_ID, 0)); }

u8 commsGetProtocol() { return read_field(&qv_comms_nv_t::protocol); }
u8 commsGetBaud() { return read_field(&qv_comms_nv_t::baud); }
u8 commsGetParity() { return read_field(&qv_comms_nv_t::parity); }
u8 commsGetStopBits() { return read_field(&qv_comms_nv_t::stop_bits); }
u8 commsGetDataBits() { return read_field(&qv_comms_nv_t::data_bits); }
u8 commsGetFirstStartChar() { return read_field(&qv_comms_nv_t::first_start_char); }
u8 commsGetSecondStartChar() { return read_field(&qv_comms_nv_t::second_start_char); }
u8 commsGetFirstEndChar() { return read_field(&qv_comms_nv_t::first_end_char); }
u8 commsGetSecondEndChar() { return read_field(&qv_comms_nv_t::second_end_char); }
i16 commsGetTimeout() {
    const qv_comms_nv_t* n = nv_record();
    return n != nullptr ? static_cast<i16>(n->timeout) : i16{0};
}

u8 commsGetMessageGroup(u8 group) {
    // Only the 30 group bits: the byte after them is spare, not a group.
    const qv_comms_nv_t* n = nv_record();
    // The index is unsigned, so one upper bound covers it: 29 is the last index read and 30
    // answers 0.
    if (n == nullptr || group >= COMMS_MESSAGE_GROUPS) return 0;
    return n->message_group[group];
}
