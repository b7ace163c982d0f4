#pragma once
// The per-cycle copy of wired values into a block instance, just before it executes: conversion
// between the parameter types, limits, enumerations, bit numbers, bit fields and edge modes.
// Values that cannot be represented (or violate an enumeration) are skipped for the cycle.
#include "base/types.h"
#include "wiring/wire_record.h"

namespace wiring {
// Copies one wire. cfg: the instrument is in configuration mode (every wire is copied and the
// destination's Effects rule runs on every change; otherwise only wires into parameters writable in
// operation are copied and Effects run only when the destination asks for it).
void copy_wire(const WireRecord& record, bool cfg);
// Copies the run of wires into the instance node (its first wire and the following slots into the
// same block).
void copy_wires_into(u16 node);
}  // namespace wiring
