// The process byte and factory code registers, and the list of parameters that may live in the
// EEPROM area although they are written in operation.
#include <gtest/gtest.h>

#include "dbstart/process_registers.h"
#include "dbstart/safe_parameters.h"
#include "dbstart_fixture.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"

namespace dbstart_test {
namespace {

// Instances such as 249, 15 and 100 appear among the safe cases because the instance must not
// affect the answer. Near misses guard the other fields: 0x8E is safe at subclass 1, parameter 31,
// while 0x9E and 0x8D are not.
TEST(SafeParameters, ListedAddressesAnyInstance) {
    struct Case {
        CISP cisp;
        bool safe;
    };
    const Case cases[] = {
        {make_cisp(0x04, 0, 0, 10), true},  {make_cisp(0x04, 249, 0, 3), true},  {make_cisp(0x04, 0, 0, 4), false},
        {make_cisp(0x8E, 0, 1, 31), true},  {make_cisp(0x9D, 15, 4, 19), true},  {make_cisp(0x9D, 0, 4, 5), false},
        {make_cisp(0x9E, 0, 1, 31), false}, {make_cisp(0x8D, 0, 1, 31), false},  {make_cisp(0xDA, 1, 0, 34), true},
        {make_cisp(0xDA, 0, 0, 3), false},  {make_cisp(0xF0, 0, 0, 44), true},   {make_cisp(0xF8, 0, 1, 22), true},
        {make_cisp(0xF8, 0, 1, 18), false}, {make_cisp(0xE7, 29, 4, 200), true}, {make_cisp(0xE7, 0, 3, 0), false},
        {make_cisp(0xE8, 0, 13, 5), true},  {make_cisp(0xE8, 0, 6, 0), true},    {make_cisp(0xE8, 0, 0, 0), false},
        {make_cisp(0xEA, 0, 2, 21), true},  {make_cisp(0xF7, 100, 3, 21), true}, {make_cisp(0x00, 11, 0, 5), true},
        {make_cisp(0x00, 0, 0, 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_safe_parameter(c.cisp), c.safe) << std::hex << c.cisp;
}

// Counts over 254 classes, 8 subclasses and 64 parameters, at instance 0 only. Adding or dropping
// a listed parameter in that range changes the total, so 403 has to move with the list.
TEST(SafeParameters, ExactlyTheListedCountOutsideTheWholeSubclasses) {
    unsigned count = 0;
    for (unsigned cls = 0; cls < 256; ++cls) {
        if (cls == 0xE7 || cls == 0xE8) continue;
        for (unsigned sub = 0; sub < 8; ++sub) {
            for (unsigned p = 0; p < 64; ++p) count += is_safe_parameter(make_cisp(u8(cls), 0, u8(sub), u8(p)));
        }
    }
    EXPECT_EQ(count, 403u);
}

using Registers = DbStartTest;

TEST_F(Registers, ProcessByteIsStoredThroughTheNvolTaskAndReadBackAfterRestart) {
    start_up();
    // Only the low byte is kept: 0x15A reads back as 0x5A. The value is readable at once, while
    // the request flag stays up until the storing is done.
    EXPECT_EQ(set_process_byte(0x15A), 0);
    EXPECT_EQ(get_process_byte(), 0x5A);
    EXPECT_TRUE(instrument_is_process_byte_write_req());
    // Called directly in place of a running task; it carries out the pending write and clears the
    // request. Without it the power cycle would come with the write still pending.
    nvol_process_byte_write_pending();
    EXPECT_FALSE(instrument_is_process_byte_write_req());
    power_cycle();
    start_up();
    EXPECT_EQ(get_process_byte(), 0x5A);
    EXPECT_FALSE(instrument_is_process_byte_write_req());
}

TEST_F(Registers, FactoryCodeIsRefusedOutsideConfigurationMode) {
    start_up();
    instrument_ram()->im = 0;
    // A refusal returns 1 and must leave both the stored code and the enabled state at 0.
    EXPECT_EQ(set_factpass(0x02, 0x47), 1);
    EXPECT_EQ(instrument_ram()->factory_code, 0);
    EXPECT_EQ(instrument_factpass_enabled(), 0);
    instrument_ram()->im = 2;
    EXPECT_EQ(set_factpass(0x02, 0x47), 0);
    // The first argument is the high byte: 0x02 and 0x47 make 0x0247.
    EXPECT_EQ(instrument_ram()->factory_code, 0x0247);
    EXPECT_EQ(get_factpass(), 0) << "the code is never read back";
}

}  // namespace
}  // namespace dbstart_test
