/*
 * Gives the tests access to I/O channels through block parameters: inputs are stored as a block
 * run would leave them, outputs are read back with value and status.
 */
#include "profinet_fixture.h"

#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "testsupport/block_class.h"

namespace pn_test {
namespace {

constexpr u8 kIoFirstClass = 0x8E;

// Slots count from 1, so slot 1 maps to class 0x8E and slot 2 to 0x8F.
CISP ioParam(u16 slot, u16 channel, u8 param) {
    return make_cisp(static_cast<u8>(kIoFirstClass + slot - 1), static_cast<u8>(channel), 1, param);
}

}  // namespace

std::string narrow(const char16be* text) {
    std::string s;
    for (; *text != 0; ++text) s.push_back(static_cast<char>(static_cast<u16>(*text)));
    return s;
}

void ProfinetTest::setChannel(u16 slot, u16 channel, f32 value, u8 status) {
    testsupport::BlockRun io(static_cast<u8>(kIoFirstClass + slot - 1), static_cast<u8>(channel));
    ParamValue pv;
    pv.f32v = value;
    pv.status = status;
    // The channel is chosen by the BlockRun, hence channel 0 in the parameter address.
    io.set(ioParam(slot, 0, 5), pv);
    ParamValue st;
    st.byte = status;
    io.set(ioParam(slot, 0, 6), st);
}

f32 ProfinetTest::outputChannel(u16 slot, u16 channel) { return PA_Get_Value(ioParam(slot, channel, 7)); }

u8 ProfinetTest::outputStatus(u16 slot, u16 channel) {
    ParamValue v;
    get_parameter_value(ioParam(slot, channel, 7), &v);
    return v.status;
}

}  // namespace pn_test
