#pragma once
// The wire table: the NV data of the eight Wiring instances read as one table of 1000 slots, slot k
// being wire k mod 125 of instance k div 125. Each slot holds two big-endian addresses {source,
// destination}; 0xFFFFFFFF is an empty end. A source may carry the feedback flag 0x8000, which
// keeps the execution order from following the wire.
//
// Invariants that validation enforces: used slots are packed from slot 0; every used slot has a
// destination; the wires into one block are consecutive; no two wires share a destination; both
// ends name parameters and the destination accepts wiring.
//
// Every change of a slot goes through the non-volatile commit with the caller's write source. An
// add or delete, which shifts the later slots, is guarded by an intent record (param/seams.h) so
// that after a power cut the table is the one before the edit or the one after it.
// Callers hold the parameter-database semaphore.
#include "base/types.h"
#include "model/cisp.h"

constexpr u8 WIRING_CLASS = 0x09;
constexpr u8 WIRING_INSTANCES = 8;
constexpr u16 WIRES_PER_INSTANCE = 125;
constexpr u16 WIRE_SLOTS = 1000;
// A slot index that names no wire (also: a block with no incoming wire).
constexpr u16 NO_WIRE = 0xFDE8;
constexpr u32 WIRE_FEEDBACK_FLAG = 0x8000;

// The automatic OR blocks: eight inputs (parameters 0..7) and the output (parameter 8).
constexpr u8 LOGIC_OR_CLASS = 0xEE;
constexpr u8 LOGIC_OR_INSTANCES = 12;
constexpr u8 LOGIC_OR_INPUTS = 8;
constexpr CISP LOGIC_OR_OUTPUT = 0xEE000008u;

struct WireSlot {
    u32 src;
    u32 dst;
    bool operator==(const WireSlot&) const = default;
};

// The source address a stored source names (feedback flag cleared; empty stays empty).
constexpr CISP wire_source_address(u32 stored) {
    return stored == CISP_NONE ? CISP_NONE : (stored & ~WIRE_FEEDBACK_FLAG);
}
constexpr bool is_or_output(CISP c) { return c != CISP_NONE && cisp_with_instance(c, 0) == LOGIC_OR_OUTPUT; }

WireSlot wire_slot(u16 slot);
void write_wire_slot(u16 slot, u32 src, u32 dst, u8 source);
// Empties all 1000 slots with the write source.
void clear_wire_table(u8 source);

// Per-block first incoming wire, by instance node (index in inst_tab); NO_WIRE when none.
u16 first_wire_of(u16 node);
void set_first_wire(u16 node, u16 slot);
void clear_first_wires();
const u16* first_wires();

// The slot whose destination equals cisp (scan up to the first empty destination), or NO_WIRE.
u16 find_dest(CISP cisp);
// The first slot whose destination lies in the block, or NO_WIRE.
u16 find_dest_CI(BlockKey key);
// The first slot with an empty destination, or NO_WIRE when the table is full.
u16 find_empty_dest();
// Slot 999 is in use.
bool exe_wires_used_up();
// Some stored source (feedback flag included) equals the value.
bool is_source(u32 stored_source);
// The source wired into dst with the feedback flag cleared, or 0xFFFFFFFF.
CISP exe_get_source(CISP dst);
// From Wiring instance first_instance on, the destination of the first wire whose stored source
// equals src; 0xFFFFFFFF when none.
CISP exe_get_destination(u32 src, u8 first_instance);
// Some wire starts or ends in the block.
bool exe_BlockIsWired(BlockKey key);

// Result codes of wire edits (shared with validation where they mean the same fault).
enum WireEditCode : u8 {
    WIRE_OK = 0,
    WIRE_NOT_AN_INSTANCE = 1,  // the destination's block is not an instance
    WIRE_TABLE_FULL = 3,
    WIRE_NOTHING_TO_REMOVE = 4,
    WIRE_NOT_A_PARAMETER = 5,  // an end names no parameter
    WIRE_PROHIBITED = 10,      // the destination refuses wiring
    WIRE_EDIT_PENDING = 8,
    WIRE_NO_FREE_OR = 12,
    WIRE_OR_INSERT_FAILED = 13,
    WIRE_ANALOGUE_CONFLICT = 14,
};

// Checks both ends of a prospective wire before anything is stored: WIRE_OK, WIRE_NOT_A_PARAMETER
// or WIRE_PROHIBITED. A wire that passes is never a reason for validation to clear the table.
u8 check_wire_ends(u32 src, CISP dst);

// Inserts src -> dst after the destination block's wires (or in the first empty slot): WIRE_OK,
// WIRE_NOT_AN_INSTANCE, WIRE_NOT_A_PARAMETER, WIRE_PROHIBITED or WIRE_TABLE_FULL.
u8 add_wire(u32 src, CISP dst, u8 source);
// Deletes the wire in the slot and closes the gap; slot 999 becomes empty.
void del_record(u16 slot, u8 source);
