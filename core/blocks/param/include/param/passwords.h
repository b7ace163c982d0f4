#pragma once
// Clear-text RAM copies of stored (scrambled) passwords.
//
// The classes that own password fields register each copy at start-up: the stored scrambled text
// (in NV data) and the RAM field that holds its clear text. A copy may belong to a parameter (its
// CISP; for a RAM password parameter the clear field is the parameter's own value) or to a field
// without one (CISP_NONE).
#include <cstddef>

#include "base/be.h"
#include "model/cisp.h"

struct PasswordCopy {
    CISP cisp;
    const char16be* stored;    // scrambled text in NV data
    std::size_t stored_chars;  // its buffer length in characters
    char16be* clear;           // clear-text field in RAM
    std::size_t clear_chars;   // its buffer length in characters
};
constexpr std::size_t MAX_PASSWORD_COPIES = 6;

// False when the table is full or the copy has no buffers.
bool register_password_copy(const PasswordCopy& copy);
void clear_password_copies();
// The clear copy's address for a registered parameter, else null.
char16be* get_RAM_password_address(CISP cisp);
// Decodes every registered stored password into its clear field (start-up, after the NV
// database is loaded).
void initialise_RAM_passwords();
