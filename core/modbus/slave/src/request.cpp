// Decoding a request, dispatching it by function code and building the reply.
#include "slave/request.h"

#include <algorithm>
#include <cstring>

#include "access/connection.h"
#include "kernel/kernel.h"
#include "param/param_access.h"
#include "param/passwords.h"
#include "param/rules.h"
#include "private_functions.h"
#include "request_frame.h"
#include "slave/factory_mode.h"
#include "slave/modbus_tab.h"
#include "slave/value_cache.h"
#include "systime/system_ticks.h"

namespace {

constexpr u16 kAreaRegisterMap = 0;

// A write over a slot whose connection has gone would pass every rights check unseen; only the
// EtherNet/IP number (on which nobody ever logs in) writes without a connection.
bool writer_present(u8 connection) { return connection == CONNECTION_SLOT_EIP || connectionSlotOccupied(connection); }

bool is_mac_register(u32 r) { return r >= mbreg::kMacFirst && r <= mbreg::kMacLast; }

// The MAC registers take only a whole provisioning request (function 16 starting among them).
bool touches_mac_registers(u16 start, u16 n) {
    // Added in 32 bits so the end cannot wrap. A request starting one below kMacFirst touches the
    // range with n = 2 but not with n = 1.
    return static_cast<u32>(start) + n > mbreg::kMacFirst && start <= mbreg::kMacLast;
}

// A cached parameter can be read at its own number or through its two raw registers, kRawFirst + 2
// * reg and the next, so both forms are tested. View registers are not served from the cache.
bool touches_cache(u16 start, u16 n) {
    for (u32 r = start; r < static_cast<u32>(start) + n && r <= mbreg::kRawLast; ++r) {
        if (r >= mbreg::kCachedFirst && r <= mbreg::kCachedLast) return true;
        if (r >= mbreg::kRawFirst) {
            const u32 reg = (r - mbreg::kRawFirst) / 2;
            if (reg >= mbreg::kCachedFirst && reg <= mbreg::kCachedLast) return true;
        }
    }
    return false;
}

MbStatus read_registers(SlaveContext& ctx, Pdu& pdu, u16 start, u16 count) {
    const u16 n = std::min(count, MB_MAX_REGISTERS);
    MB_DataCache* cache = ctx.regs.cache;
    const bool hold = cache != nullptr && touches_cache(start, n);
    // One hold spans the whole loop, so all cached registers of a reply come from the same
    // snapshot. The loop stops on an error rather than returning, so the release below is always
    // reached.
    if (hold) cache->getFreshLock();
    MbStatus st = MB_OK;
    for (u16 i = 0; i < n && st == MB_OK; ++i) {
        u16 v = 0;
        st = readRegister(ctx.regs, start, i, n, &v);
        if (st == MB_OK) pdu.put_register(v);
    }
    if (hold) cache->releaseLock();
    return st;
}

void refresh_activity(u8 connection) {
    // If the semaphore is not obtained, the login time stays as it was.
    if (takeLoginSemaphore(connection, WAIT_FOREVER) != 0) return;
    connectionSetLoggedInTime(connection, get_ticks());
    giveLoginSemaphore(connection);
}

MbStatus write_registers(SlaveContext& ctx, const u8* values, u16 start, u16 count) {
    const u8 c = ctx.regs.connection;
    // writeRegister leaves the last text parameter it reached here. Clearing it first keeps a text
    // from an earlier request from triggering the password step below.
    ctx.regs.stringCISP = CISP_NONE;
    connectionSetWriting(c, true);
    MbStatus st = MB_OK;
    {
        // Stored under one hold of the parameter database, so no text is seen half-written.
        ParamDbLock database;
        for (u16 i = 0; i < count && st == MB_OK; ++i)
            st = writeRegister(ctx.regs, start, i, count, load_be<u16>(values + 2 * i));
    }
    const CISP text = ctx.regs.stringCISP;
    // Done once after the loop rather than per character, and also after a failed write, since
    // some characters may already be stored.
    if (text != CISP_NONE && PA_Get_Conf_Type(text) == 3 && get_RAM_password_address(text) != nullptr) {
        initialise_RAM_passwords();
    }
    refresh_activity(c);
    return st;
}

MbStatus processDiagRequest(Pdu& pdu, const RequestView& rq, u8 connection) {
    const u16 sub = load_be<u16>(rq.data);
    // The second word goes to factory_step before the subfunction is judged, so a refused
    // subfunction reaches it too. The caller guarantees only the first two bytes.
    if (rq.data_len >= 4) mbslave::factory_step(load_be<u16>(rq.data + 2), connection);
    if (sub != 0) return MB_ILLEGAL_FUNCTION;
    // Subfunction 0 echoes the data, subfunction word included; an odd last byte is dropped.
    pdu.put_bytes(rq.data, static_cast<u16>(rq.data_len & ~1u));
    return MB_OK;
}

// Each case checks the length before reading fields, as decode_request only bounds the frame.
// Write cases put the echoed header into the reply before writing; if the write fails, the
// exception reply replaces it.
MbStatus dispatch(SlaveContext& ctx, Pdu& pdu, const RequestView& rq) {
    const u8 c = ctx.regs.connection;
    const u8* d = rq.data;
    switch (rq.function) {
        case 3:
        case 4:
            if (rq.data_len != 4) return MB_ILLEGAL_VALUE;
            // Must precede the first register, because put_register updates the count byte
            // reserved here.
            pdu.begin_byte_count();
            return read_registers(ctx, pdu, load_be<u16>(d), load_be<u16>(d + 2));
        case 6:
            if (rq.data_len != 4) return MB_ILLEGAL_VALUE;
            if (!writer_present(c) || is_mac_register(load_be<u16>(d))) return MB_ILLEGAL_FUNCTION;
            pdu.put_bytes(d, 4);
            return write_registers(ctx, d + 2, load_be<u16>(d), 1);
        case 16: {
            if (rq.data_len < 5) return MB_ILLEGAL_VALUE;
            const u16 n = load_be<u16>(d + 2);
            // Three registers need a count byte of 6 and 11 data bytes. The product is not cut to
            // a byte, so 129 registers (258 bytes) cannot match a count of 2.
            if (d[4] != 2u * n || rq.data_len != 5u + d[4]) return MB_ILLEGAL_VALUE;
            if (!writer_present(c)) return MB_ILLEGAL_FUNCTION;
            pdu.put_bytes(d, 4);
            if (touches_mac_registers(load_be<u16>(d), n)) {
                // A request that starts below the MAC registers and runs into them is refused
                // whole, before anything is written.
                return is_mac_register(load_be<u16>(d)) ? mbslave::provision_mac_address(d + 5, n, c)
                                                        : MB_ILLEGAL_FUNCTION;
            }
            return write_registers(ctx, d + 5, load_be<u16>(d), n);
        }
        case 8:
            if (rq.data_len < 2) return MB_ILLEGAL_VALUE;
            return processDiagRequest(pdu, rq, c);
        case 103:
            if (rq.data_len != 6) return MB_ILLEGAL_VALUE;
            pdu.begin_byte_count();
            if (load_be<u16>(d) == kAreaRegisterMap)
                return read_registers(ctx, pdu, load_be<u16>(d + 2), load_be<u16>(d + 4));
            return mbslave::read_area(ctx, pdu, load_be<u16>(d), load_be<u16>(d + 2), load_be<u16>(d + 4));
        case 104:
            if (rq.data_len != 6) return MB_ILLEGAL_VALUE;
            pdu.begin_byte_count();
            return readRegisterViaCisp(ctx, pdu, load_be<u16>(d), load_be<u16>(d + 2), load_be<u16>(d + 4));
        case 106:
        case 107: {
            if (rq.data_len < 7) return MB_ILLEGAL_VALUE;
            const u16 n = load_be<u16>(d + 4);
            if (d[6] != 2u * n || rq.data_len != 7u + d[6]) return MB_ILLEGAL_VALUE;
            if (!writer_present(c)) return MB_ILLEGAL_FUNCTION;
            pdu.put_bytes(d, 6);
            if (rq.function == 106) return mbslave::write_area(ctx, load_be<u16>(d), load_be<u16>(d + 2), n, d + 7);
            // write_registers does this bracketing for functions 6 and 16; function 107 bypasses
            // it and must mark the connection and renew the login time itself.
            connectionSetWriting(c, true);
            const MbStatus st = writeRegisterViaCisp(ctx, load_be<u16>(d), load_be<u16>(d + 2), n, d + 7);
            refresh_activity(c);
            return st;
        }
        default: return MB_ILLEGAL_FUNCTION;
    }
}

}  // namespace

// Runs one request from frame to reply and returns the reply's length. The per-request state is
// reset first, then the frame is decoded and dispatched, and the caller learns from commit_due
// whether stored data changed.
std::size_t processTransaction(SlaveContext& ctx, const u8* request, std::size_t request_len, u8* reply) {
    u8 padded[MB_HEADER + MB_LENGTH_MIN] = {};
    if (request_len < sizeof padded) {
        // Too short to hold a function code: answered from a zero-padded copy.
        std::memcpy(padded, request, request_len);
        // request_len keeps its old value, so decode_request still refuses the frame; the padding
        // only gives the exception reply header bytes to copy.
        request = padded;
    }
    Pdu pdu(request, reply);
    ctx.commit_due = false;
    connectionSetWriting(ctx.regs.connection, false);
    ctx.regs.text_cisp = CISP_NONE;
    RequestView rq;
    if (!decode_request(request, request_len, &rq)) return mbslave::exception_reply(request, MB_ILLEGAL_VALUE, reply);
    // Whatever the request: one that changed stored data is answered once the store has it, and
    // the value cache's snapshot is taken again before anyone reads it.
    const u32 changes = ctx.stored_changes != nullptr ? ctx.stored_changes() : 0;
    const MbStatus st = dispatch(ctx, pdu, rq);
    // Compared whatever the status, since a request that failed midway may already have changed
    // stored data.
    ctx.commit_due = ctx.stored_changes != nullptr && ctx.stored_changes() != changes;
    if (ctx.commit_due && ctx.regs.cache != nullptr) ctx.regs.cache->markStale();
    return st == MB_OK ? pdu.createReply() : mbslave::exception_reply(request, st, reply);
}

std::size_t mbslave::exception_reply(const u8* request, MbStatus code, u8* reply) {
    // A fresh Pdu starts over in the same buffer, so anything dispatch had appended is overwritten
    // or left beyond the nine bytes returned.
    return Pdu(request, reply).createException(code);
}

// Reads or writes one register without a frame, value serving as output for function 3 and input
// for function 6. Index 0 and count 1 make each call a request of its own, so a text is reachable
// only at its first character. The context stays on the EtherNet/IP connection number afterwards.
MbStatus directModbusAccess(SlaveContext& ctx, u16 reg, u16* value, u8 function) {
    ctx.regs.connection = CONNECTION_SLOT_EIP;
    ctx.regs.text_cisp = CISP_NONE;
    if (function == 3) return readRegister(ctx.regs, reg, 0, 1, value);
    if (function == 6) return is_mac_register(reg) ? MB_ILLEGAL_FUNCTION : writeRegister(ctx.regs, reg, 0, 1, *value);
    return MB_ILLEGAL_FUNCTION;
}
