// Eight-input logic block: AND, OR or XOR (parity) over the first Number Of Inputs inputs, each
// inverted by its bit of the Invert mask, and the result inverted by Invert Output.
#include "blockgen/digoper.h"
#include "access/rights.h"
#include "nvol/nvol.h"
#include "param/rules.h"

namespace {

enum DigoperOperation : u8 { DIGOPER_OFF = 0, DIGOPER_AND, DIGOPER_OR, DIGOPER_XOR };
constexpr u8 kMinInputs = 2, kMaxInputs = 8;
constexpr u16 kRuleNumberOfInputs = 6;

// Number Of Inputs within 2..8, whatever the record holds.
u8 input_count(const digoper_nv_t& nv) {
    return nv.inputs < kMinInputs ? kMinInputs : nv.inputs > kMaxInputs ? kMaxInputs : nv.inputs;
}

}  // namespace

void digoper_execute(u8, u8* ramBytes, u8* nvBytes, u8*, u8) {
    auto& ram = *reinterpret_cast<digoper_ram_t*>(ramBytes);
    const auto& nv = *reinterpret_cast<const digoper_nv_t*>(nvBytes);
    if (nv.operation == DIGOPER_OFF) {
        ram.out = 0;
        return;
    }
    bool acc = false;
    for (u8 k = 0; k < input_count(nv); ++k) {
        const bool x = (nv.input[k] != 0) != (((nv.invert >> k) & 1u) != 0);
        if (k == 0) {
            acc = x;
        } else if (nv.operation == DIGOPER_AND) {
            acc = acc && x;
        } else if (nv.operation == DIGOPER_OR) {
            acc = acc || x;
        } else if (nv.operation == DIGOPER_XOR) {
            acc = acc != x;
        }
    }
    ram.out = acc != (nv.invert_output != 0) ? 1 : 0;
}

void digoper_cold_start(u8, u8*, u8* nvBytes, u8) {
    auto& nv = *reinterpret_cast<digoper_nv_t*>(nvBytes);
    nvol_write_uint8_m(DIGOPER_OFF, &nv.operation, 0);
    nvol_write_uint8_m(kMinInputs, &nv.inputs, 0);
}

u8 digoper_AvailAlt(u16 rule, u8*, u8* nvBytes, u8, u8 connection) {
    const auto& nv = *reinterpret_cast<const digoper_nv_t*>(nvBytes);
    bool yes = false;
    if (rule < kRuleNumberOfInputs) {
        yes = nv.inputs >= rule + 3;  // Input 3 .. Input 8 shown only while used
    } else if (rule == kRuleNumberOfInputs) {
        yes = inConfigMode();
    }
    if (!yes) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 digoper_Effects(u16 rule, u8*, u8* nvBytes, u8 source, u8) {
    auto& nv = *reinterpret_cast<digoper_nv_t*>(nvBytes);
    if (rule == kRuleNumberOfInputs) {
        const u8 mask = static_cast<u8>((1u << input_count(nv)) - 1u);
        if ((nv.invert & ~mask) != 0) nvol_write_uint8_m(static_cast<u8>(nv.invert & mask), &nv.invert, source);
    }
    return 1;
}
