// Two-input logic and comparison block: boolean operations on inputs at least 0.5, a set-dominant
// latch, and comparisons of the input values. A bad input gives the Fallback's output and status.
#include "blockgen/logicoper.h"
#include "access/rights.h"
#include "model/instances.h"
#include "nvol/nvol.h"

namespace {

enum Operation : u8 { OFF = 0, AND, OR, XOR, LATCH, EQ, NE, GT, LT, GE, LE };
enum Fallback : u8 { FALSE_BAD = 0, TRUE_BAD, FALSE_GOOD, TRUE_GOOD };
constexpr u8 kInvertInput1 = 1, kInvertInput2 = 2;
constexpr u8 kStatusOk = 0, kStatusError = 7;

void set_status(logicoper_ram_t& ram, bool fault) {
    ram.fault = fault ? 1 : 0;
    ram.status = fault ? kStatusError : kStatusOk;
}

// The statuses start clean after a configuration cycle.
void logicoper_reset_status(logicoper_ram_t& ram, logicoper_nv_t& nv) {
    ram.status = kStatusOk;
    nvol_write_uint8_m(kStatusOk, &nv.input1_status, 0);
    nvol_write_uint8_m(kStatusOk, &nv.input2_status, 0);
}

}  // namespace

void logicoper_execute(u8 mode, u8* ramBytes, u8* nvBytes, u8*, u8) {
    auto& ram = *reinterpret_cast<logicoper_ram_t*>(ramBytes);
    auto& nv = *reinterpret_cast<logicoper_nv_t*>(nvBytes);
    // A configuration cycle only cleans the statuses: the inputs are not yet trustworthy.
    if ((mode & FBLOCK_MODE_CONFIG) != 0) {
        logicoper_reset_status(ram, nv);
        return;
    }
    if (nv.operation == OFF) {
        ram.result = 0;
        set_status(ram, true);
        return;
    }
    // The Fallback carries two choices: the TRUE values give output 1, and the BAD values raise
    // the fault. TRUE_GOOD therefore gives output 1 with status 0. The result and the latch are
    // left alone, so a latch set before the bad input is still set when both inputs recover.
    if (nv.input1_status != kStatusOk || nv.input2_status != kStatusOk) {
        set_status(ram, nv.fallback == FALSE_BAD || nv.fallback == TRUE_BAD);
        ram.output = nv.fallback == TRUE_BAD || nv.fallback == TRUE_GOOD ? 1 : 0;
        return;
    }
    const f32 x1 = nv.input1, x2 = nv.input2;
    // The inequality works as an exclusive or with the invert bit: an input of 0.7 is true, and
    // with its bit set becomes false. An input of exactly 0.5 counts as true.
    const bool b1 = (x1 >= 0.5f) != ((nv.invert & kInvertInput1) != 0);
    const bool b2 = (x2 >= 0.5f) != ((nv.invert & kInvertInput2) != 0);
    ram.b1 = b1;
    ram.b2 = b2;
    set_status(ram, false);
    // An operation value outside the list takes the default branch and so keeps the previous
    // result.
    u8 result = ram.result;
    switch (nv.operation) {
        case AND: result = b1 && b2; break;
        case OR: result = b1 || b2; break;
        case XOR: result = b1 != b2; break;
        case LATCH:
            // Input 1 is tested first, so it wins when both are true. With neither true the stored
            // state holds.
            if (b1) {
                ram.latch = 1;
            } else if (b2) {
                ram.latch = 0;
            }
            result = ram.latch;
            break;
        // The comparisons take the raw values, so the invert bits have no effect on them, and
        // equality is exact, without a tolerance.
        case EQ: result = x1 == x2; break;
        case NE: result = x1 != x2; break;
        case GT: result = x1 > x2; break;
        case LT: result = x1 < x2; break;
        case GE: result = x1 >= x2; break;
        case LE: result = x1 <= x2; break;
        default: break;
    }
    ram.result = result;
    ram.output = result;
}

void logicoper_cold_start(u8, u8*, u8* nvBytes, u8) {
    auto& nv = *reinterpret_cast<logicoper_nv_t*>(nvBytes);
    const f32 zero = 0.0f;
    // With the operation OFF, execute reports a fault until an operation is chosen, even though
    // both inputs start at zero with a good status.
    nvol_write_uint8_m(OFF, &nv.operation, 0);
    nvol_write_f32_status_m(&zero, kStatusOk, reinterpret_cast<u8*>(&nv.input1), 0);
    nvol_write_f32_status_m(&zero, kStatusOk, reinterpret_cast<u8*>(&nv.input2), 0);
}

u8 logicoper_AvailAlt(u16, u8*, u8*, u8, u8 connection) {
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 logicoper_Effects(u16, u8*, u8*, u8, u8) { return 1; }
