/*
 * Keeps a table of password copies and fills each clear buffer from its scrambled stored form.
 * Copies must be registered before initialise_RAM_passwords runs, and their buffers must outlive
 * the table. One scratch buffer serves all copies, so the fill must not run concurrently.
 */
#include "param/passwords.h"

#include <array>

#include "scrambler/scrambler.h"

namespace {

std::array<PasswordCopy, MAX_PASSWORD_COPIES> g_copies{};
std::size_t g_count = 0;
// scrambled form of the longest clear text plus its terminator
std::array<char16be, scrambled_capacity(kScramblerMaxClearLength)> g_scratch{};

}  // namespace

bool register_password_copy(const PasswordCopy& copy) {
    // A clear buffer of zero characters is refused because the fill always writes a terminator.
    if (g_count >= MAX_PASSWORD_COPIES || copy.stored == nullptr || copy.clear == nullptr || copy.clear_chars == 0) {
        return false;
    }
    g_copies[g_count++] = copy;
    return true;
}

void clear_password_copies() { g_count = 0; }

char16be* get_RAM_password_address(CISP cisp) {
    if (cisp == CISP_NONE) return nullptr;
    for (std::size_t k = 0; k < g_count; ++k) {
        if (g_copies[k].cisp == cisp) return g_copies[k].clear;
    }
    return nullptr;
}

void initialise_RAM_passwords() {
    for (std::size_t k = 0; k < g_count; ++k) {
        const PasswordCopy& c = g_copies[k];
        std::size_t n = 0;
        // Stops at the stored size too, as the stored text may lack a terminator.
        for (; n + 1 < g_scratch.size() && n < c.stored_chars && c.stored[n] != 0; ++n) g_scratch[n] = c.stored[n];
        g_scratch[n] = 0;
        SimpleEncryptionDecrypt(std::span<char16be>(g_scratch.data(), n + 1));
        std::size_t m = 0;
        for (; m + 1 < c.clear_chars && g_scratch[m] != 0; ++m) c.clear[m] = g_scratch[m];
        c.clear[m] = 0;
    }
}
