#pragma once
// The one reader of the state files (board.toml, rtc.toml). The TOML library trips over some
// malformed input (NUL bytes, characters near U+FEFF, a bare "[" line) instead of reporting it, and
// every line these files hold is a comment, a [section] or a key = integer/boolean/"text" pair in
// plain ASCII (board.toml's printer replies: one line holding an array of inline tables of integer
// arrays); so each line is screened for that form before the library parses the text.
#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hw::state_text {

// Why a text was not read. A line outside the plain form leaves description empty and names the
// [section] in force there and, when the line was key = value, its key (its value was not
// understood); a text the library refuses gives the library's description.
struct Fault {
    std::uint32_t line = 0;
    std::string section;
    std::string key;
    std::string description;
};

std::optional<toml::table> read(const std::string& text, Fault* fault);

}  // namespace hw::state_text
