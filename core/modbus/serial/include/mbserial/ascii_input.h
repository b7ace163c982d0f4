#pragma once
// Text lines on the serial port become messages in the histories of chosen recording groups: the
// characters are framed between the configured start and end characters (each 0 = not used), and
// a text that stays idle for the Timeout is completed or given up.
#include <cstddef>

#include "base/types.h"

inline constexpr std::size_t ASCII_TEXT_MAX = 85;

struct AsciiSettings {
    u8 firstStart = 0;
    u8 secondStart = 0;
    u8 firstEnd = 13;
    u8 secondEnd = 10;
    u32 timeoutTicks = 0;  // idle rounds before a text times out; 0 never
};

// The receiver's states.
enum AsciiState : u16 {
    ASCII_IDLE = 0,
    ASCII_SECOND_START = 1,
    ASCII_COLLECTING = 2,
    ASCII_AFTER_END = 3,
    ASCII_COMPLETE = 4
};

class AsciiFramer {
public:
    void reset();
    // One received character at system time now (ticks). True when it completed a text (text()).
    bool feed(u8 c, const AsciiSettings& settings, f64 now);
    // One round without characters (after the round's characters, whose arrival cleared the idle
    // count). True when the Timeout completed a text.
    bool idle(const AsciiSettings& settings);
    // Called after each round's characters: they clear the idle count.
    void characterSeen() { idleTicks_ = 0; }

    AsciiState state() const { return state_; }
    // The completed text (count characters, controls as '?') and its first character's time.
    const char* text() const { return text_; }
    std::size_t count() const { return count_; }
    f64 firstCharacterTime() const { return first_; }

private:
    bool complete();
    void store(u8 c, f64 now);

    AsciiState state_ = ASCII_IDLE;
    u16 count_ = 0;
    u16 idleTicks_ = 0;
    f64 first_ = 0;
    char text_[ASCII_TEXT_MAX + 1] = {};
};

// Back to waiting for the first start character, nothing collected.
void resetState();
// One round: reads the characters waiting at the serial port, frames them, and sends each
// completed text to every group whose Message Group setting is on.
void process_ascii_input();
