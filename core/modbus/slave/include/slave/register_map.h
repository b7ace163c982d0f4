#pragma once
// Reading and writing Modbus registers through the register map, with every conversion between
// parameter values and 16-bit registers.
//
// Each executor of requests (the slave driver, the EtherNet/IP direct access) owns one
// RegisterContext: its connection, its latches for two-register values and the text it is
// reading, so two executors never interleave each other's register pairs.
#include <array>

#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"
#include "slave/mb_status.h"

class MB_DataCache;

// The latch of one 32-bit view: the register that filled it (0 = empty) and the four bytes.
struct MbLatch {
    u16 reg = 0;
    u32 value = 0;

    void hold(u16 first, u32 image) {
        reg = first;
        value = image;
    }
    // The second register of a pair: true when the latch holds the register just below it. The
    // latch is empty afterwards either way.
    bool take_pair(u16 second) {
        const bool paired = reg != 0 && reg == second - 1;
        reg = 0;
        return paired;
    }
    // Two registers write one 32-bit value, high word first: the even register is held and the
    // odd one right after it completes *image. False while incomplete or when the pair was broken.
    bool write_word(u16 r, u16 word, u32* image) {
        if ((r & 1) == 0) {
            hold(r, static_cast<u32>(word) << 16);
            return false;
        }
        *image = value | word;
        return take_pair(r);
    }
};

enum MbLatchKind : u8 { LATCH_RAW_READ, LATCH_CACHED_RAW_READ, LATCH_VIEW_READ, LATCH_RAW_WRITE, LATCH_VIEW_WRITE };

struct RegisterContext {
    u8 connection = 0;
    MB_DataCache* cache = nullptr;  // null: cached registers read 0x8000
    std::array<MbLatch, 5> latch{};
    // The text parameter last written by registers (its RAM password copy is refreshed after).
    CISP stringCISP = CISP_NONE;
    // The text being read: copied once at its first register so every character of a request
    // comes from one value.
    CISP text_cisp = CISP_NONE;
    std::array<char16be, 256> text{};
};

// Register start + index of a request of count registers. *value receives the register.
MbStatus readRegister(RegisterContext& ctx, u16 start, u16 index, u16 count, u16* value);
// Writes one register of a request.
MbStatus writeRegister(RegisterContext& ctx, u16 start, u16 index, u16 count, u16 value);

// Conversions (also used by the functions that address parameters directly).
MbStatus get_scaled_integer_pa_value(CISP cisp, u8 connection, u16* value);
MbStatus set_scaled_integer_pa_value(CISP cisp, u16 value, u8 connection);
// Raw image word of a parameter: word 0 latches and answers the first word, word 1 answers the
// second when the latch holds reg - 1.
u16 get_ieee_pa_value(RegisterContext& ctx, CISP cisp, u16 reg);
MbStatus set_ieee_pa_value(RegisterContext& ctx, CISP cisp, u16 reg, u16 value);
namespace mbslave {

// Writes a whole 32-bit image to a 32-bit parameter (floats as their bits).
MbStatus write_raw_image(CISP cisp, u32 image, u8 connection);
// The raw 32-bit image (first word high) of a parameter, as function 104 and the raw registers
// give it; false for an invalid parameter or a text.
bool raw_image(CISP cisp, u32* image);
// True for parameters whose stored value never leaves the instrument: the passwords. The user
// names that go with them (the archive servers' accounts) are read back like any text.
bool value_withheld(CISP cisp);

}  // namespace mbslave
