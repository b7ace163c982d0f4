#pragma once
// Helpers of the wiring tests: writing and reading the wire table directly, and a fixture that
// starts every test from an empty, valid wiring with fresh fixture data.
#include <gtest/gtest.h>

#include <vector>

#include "model/data_types.h"
#include "testsupport/wire_fixture.h"
#include "wiring/exec_order.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

inline void set_table(const std::vector<WireSlot>& slots) {
    clear_wire_table(WS_ENGINE);
    for (std::size_t k = 0; k < slots.size(); ++k)
        write_wire_slot(static_cast<u16>(k), slots[k].src, slots[k].dst, WS_ENGINE);
}

// The slots up to the last used one.
inline std::vector<WireSlot> table_contents() {
    std::vector<WireSlot> out;
    for (u16 k = 0; k < WIRE_SLOTS; ++k) out.push_back(wire_slot(k));
    while (!out.empty() && out.back().src == CISP_NONE && out.back().dst == CISP_NONE) out.pop_back();
    return out;
}

inline void PrintTo(const WireSlot& w, std::ostream* os) {
    *os << std::hex << "{0x" << w.src << ", 0x" << w.dst << "}";
}

class WiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        clear_wire_table(WS_ENGINE);
        wiring::set_wiring_state(WIRING_VALID);
        wiring::validate_and_rebuild();
    }
    // Stores the table and validates it as the engine's action 4 does.
    static void load(const std::vector<WireSlot>& slots) {
        set_table(slots);
        wiring::validate_and_rebuild();
    }
};

// A wire from fixture instance `from`'s Out into instance `to`'s parameter.
inline WireSlot wire(u8 from, u8 to, u8 p = fixture::BYTE) {
    return {fixture::param(from, fixture::OUT), fixture::param(to, p)};
}
