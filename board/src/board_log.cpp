/*
 * Formats console messages in a 256-byte stack buffer, cutting text beyond 255 characters, and
 * forwards processor halts to the board.
 */
#include "board_log.h"

#include <cstdarg>
#include <cstdio>

#include "hw/sim_board.h"

namespace board {

void log(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hw::consoleWrite(hw::ConsoleChannel::Buffered, text);
}

void halt() { hw::boardHalt(); }

}  // namespace board
