#pragma once
// Numbers as text.
#include "base/be.h"
#include "base/types.h"

// Decimal text of v, in a per-thread buffer that the thread's next call overwrites.
const char16be* int_to_unicode(i32 v);

// The value with `decimals` decimal places, cut (not rounded) below six places, in at most
// width - 1 characters: while the text is too long a decimal place is dropped, and when even none
// fits (or the value is not a finite number) the text is "?". out holds at least max(width, 2)
// bytes. Never shows another number than the value's own.
void float_to_ascii(char* out, u8 decimals, u8 width, f32 value);
// The same, widened into 16-bit text.
void float_to_unicode(char16be* out, u8 decimals, u8 width, f32 value);
// The value in a width of 9 with at most `digits` significant digits: the integer part whole,
// then as many decimals as the digits leave (every digit counts). out holds 9 bytes.
void float_to_significant_ascii(char* out, u8 digits, f32 value);
// For a text with a decimal point: cuts digits beyond the sixth decimal, removes trailing zeros
// that lie more than min_decimals places after the point, and a point left at the end.
void remove_trailing_zeroes(char* text, u8 min_decimals);

// Shortens a number text in place to at most `digits` significant digits and `max_decimals`
// decimals. A text that does not begin with a digit, '-', '.' or '+' is left alone. *decimals
// (when given) receives the decimals kept when the digits leave room for some, else 0. True when
// the integer part alone has more characters than `digits`.
bool get_signifcant_digits(char16be* text, u16 digits, u16 max_decimals, u8* decimals);
