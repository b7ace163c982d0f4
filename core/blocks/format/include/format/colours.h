#pragma once
// RGB565 colours of the shared colour enumeration and their lighter and darker shades.
#include "base/types.h"

inline constexpr u8 COLOUR_COUNT = 56;

// The colour of enumeration value n; black for n beyond the table.
u16 ui_colour_from_enum(u8 n);
// A quarter of the way to white.
u16 ui_colour_from(u16 colour);
// A quarter of the way to black.
u16 ui_colour_to(u16 colour);
