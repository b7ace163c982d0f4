#pragma once
// The resolved form of one wire, built by validation so that the per-cycle copy needs no
// descriptor lookups: value and limit addresses, the normalised type pair, bit numbers and flags.
#include "base/types.h"
#include "model/cisp.h"
#include "model/descriptors.h"
#include "wiring/wire_table.h"

struct WireRecord {
    const u8* src = nullptr;                      // source value (feedback flag cleared)
    u8* dst = nullptr;                            // destination value
    const u8* low = nullptr;                      // destination low limit, read in the destination's type
    const u8* high = nullptr;                     // destination high limit
    const EnumDescriptor* enumeration = nullptr;  // when the copy must respect it
    CISP dst_cisp = CISP_NONE;
    u8 type_pair = 0;  // destination type << 4 | source type, normalised
    u8 bits = 0;       // high nibble: source bit number; low: destination bit or edge mode
    u8 dst_type = 0;
    bool sparse = false;  // the enumeration's values are not consecutive
    bool effects_when_wired = false;
    bool writable_in_oper = false;
    bool not_bit_field = true;
    bool dst_nv = false;  // the destination lies in the NV mirror
};

// The record of a slot, as the last validation left it.
const WireRecord& wire_record(u16 slot);

// Forgets every record (validation rebuilds them).
void clear_wire_records();

// Builds the record of the slot from a checked wire (both ends valid). A float-with-status
// destination fed from another type has its status reset to 0 now (write source 0), since the copy
// only ever writes the value. False when an end has no value or limit address.
bool build_wire_record(u16 slot, u32 src, CISP dst);
