#pragma once
// The fixture class of the wiring and engine tests: parameter addresses and what its entry points
// recorded.
#include <vector>

#include "base/types.h"
#include "model/cisp.h"

namespace fixture {

constexpr u8 kClass = 0xE6;

enum Param : u8 {
    BIT2 = 0,
    BYTE,
    ENUM_BYTE,
    SPARSE_BYTE,
    FIELD,
    SHORT,
    TIME,
    FLOAT,
    FLOAT_S,
    LONG,
    EDGE0,
    EDGE1,
    EDGE2,
    EDGE3,
    EDGE4,
    CFG_BYTE,
    EFF_BYTE,
    NV_BYTE,
    NV_FLOAT,
    NV_EDGE,
    OUT,
    TEXT,
    NO_WIRE,
    ENUM_SHORT,
    WIDE,
    FLOAT_S2,
    NV_ENUM,
    ON_OFF,
};

constexpr CISP param(u8 instance, u8 p) { return make_cisp(kClass, instance, 0, p); }
constexpr CISP hidden(u8 instance) { return make_cisp(kClass, instance, 1, 0); }

// Every execute call as {block key, mode}, in order.
struct ExecuteCall {
    BlockKey key;
    u8 mode;
};
std::vector<ExecuteCall>& executed();
// Effects calls as {instance, rule, write source}.
struct EffectsCall {
    u8 instance;
    u16 rule;
    u8 source;
};
std::vector<EffectsCall>& effects();
// Runs inside every execute call (tests that act between instances), or null.
extern void (*on_execute)(u8 instance);

u8* ram(u8 instance);
u8* nv(u8 instance);
void reset();

}  // namespace fixture
