#pragma once
// Message texts with live values: "[n]" in a text stands for the display text of the parameter at
// Modbus register n. The register map belongs to the Modbus slave, above this library: start-up
// hands its lookup in through MessageRegisterMap.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

struct MessageRegisterMap {
    // The parameter at the register; CISP_NONE when the map leaves it out or it is not accessible.
    CISP (*parameter_of)(u16 reg) = nullptr;
};
// Kept by pointer; nullptr (the default) maps no register.
void message_set_register_map(const MessageRegisterMap* map);
// The map handed in, or nullptr.
const MessageRegisterMap* message_register_map();

// Characters a message holds, and its field with the terminator.
constexpr std::size_t kMessageChars = 100;
constexpr std::size_t kMessageField = kMessageChars + 1;

// The display text of the parameter at the register, or null: a register the map leaves out, a
// parameter with no text form, and passwords and credentials, which never leave in a message.
// The text lives in a per-thread buffer until the thread formats the next value.
const char16be* get_parameter_string(u16 reg);

// Expands at most kMessageField characters of source into destination (kMessageField units): up to
// three references are replaced by their texts, at most kMessageChars characters are written and
// the text is terminated. Nothing happens when either pointer is null.
void parseParameterMessage(char16be* destination, const char16be* source);

// A stored group message (UTC milliseconds as f64 at byte 2, the 16-bit text from byte 12) as its
// local date and time, one space and the text, into out of capacity units (always terminated).
void formatMessageForDisplay(const u8* record, char16be* out, std::size_t capacity);
