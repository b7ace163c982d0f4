#pragma once
// The layer's RAM state in one place, so that start-up (and a test's restart) can forget it whole.
#include <array>
#include <atomic>

#include "nvol/nvol.h"
#include "nvol/write_record.h"
#include "param/rules.h"

struct NvolContext {
    std::array<u8, NVOL_PAGE_COUNT> nvol_csum{};
    u32 eeprom_used = 0;
    u32 verify_cursor = 0;
    NvolWriteRecord record{};
    std::atomic<u8> rtc_write_req{0};
    // Set when the layer's memory is allocated and kept for the life of the process: parameter
    // writes before it change the mirror only, as nothing stored may be overwritten before the
    // database start-up has loaded it.
    std::atomic<bool> takes_parameter_writes{false};
};

namespace nvol {
NvolContext& context();

// Clears the runtime table's slots (runtime_table.cpp).
void forget_runtime_table();
}  // namespace nvol
