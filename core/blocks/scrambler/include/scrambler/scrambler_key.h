#pragma once
// The scrambler's alphabet: 16 distinct 8-bit characters whose positions are the hexadecimal
// digits of the scrambled form. It is the one place the key lives; the PC tool that writes
// scrambled password parameters must be built with the same value.
namespace scrambler_key {

inline constexpr char kAlphabet[17] = "Qm7xK2pVd9RtZ4wH";

}  // namespace scrambler_key
