#pragma once
// A fresh instrument instance for every test: zeroed records, a recording non-volatile commit, no
// board hooks, operating mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/be.h"
#include "instrument/instrument_records.h"
#include "model/cisp.h"

namespace instrument_test {

struct Commit {
    std::size_t nv_offset;  // in the instrument's NV record
    std::vector<u8> bytes;
    u8 source;
};

class InstrumentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    qv_instrument_ram_t* ram() { return instrument_ram(); }
    qv_instrument_nv_t* nv() { return instrument_nv(); }
    u8* ram_bytes() { return reinterpret_cast<u8*>(instrument_ram()); }
    u8* nv_bytes() { return reinterpret_cast<u8*>(instrument_nv()); }
    // Every commit since the test began, in order.
    static std::vector<Commit>& commits();
    // Module types (QioModuleType) the fake I/O system reports per slot.
    static u8 (&slot_types())[16];
};

// 16-bit text (terminated) as 8-bit text, for comparisons.
std::string narrow(const char16be* text);
// The English name of a parameter of the instrument.
std::string param_name(CISP cisp);
// The English text of a class enumeration entry.
std::string enum_text(CISP cisp, u8 value);

}  // namespace instrument_test
