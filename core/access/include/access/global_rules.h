#pragma once
// The shared rule table: availability and alterability rules whose number has bit 15 set.
#include "base/types.h"

constexpr u16 GLOBAL_RULE_NEVER = 0x8000;
constexpr u16 GLOBAL_RULE_ALWAYS = 0x8001;  // writes over a connection need Full Configuration
constexpr u16 GLOBAL_RULE_ALWAYS_OPEN = 0x8002;
constexpr u16 GLOBAL_RULE_NEVER_2 = 0x8003;
constexpr u16 GLOBAL_RULE_LOGGED_IN = 0x8007;   // writes over a connection need a logged-in user
constexpr u16 GLOBAL_RULE_COMMS_ONLY = 0x8009;  // only for write source 2

// Answers 1 (yes) or 0. alterability is non-zero when the question is whether the parameter may
// be written. Whenever the answer would be yes to a connection executing a write request, its
// logged-in user must hold Full Configuration (8), or for 0x8007 merely be logged in.
u8 Global_AvailAlt(u16 rule, u8 source, u8 connection, u8 alterability);
// Writing a parameter with a global alterability rule has no effect; answers 1.
u8 Global_Effect(u16 rule, u8 source);
