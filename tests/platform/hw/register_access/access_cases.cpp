// Compiled once per case by CTest: without a case it must compile (the control); each case is a
// register access the maps must refuse at compile time.
#include "hw/bus.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"

using hw::regs::fpga::Control;
using hw::regs::fpga::Spi;
using hw::regs::immr::ImmrRegs;

void access(hw::regs::Window<Control> control) {
    hw::busWrite32(ImmrRegs::kPtevr, 1);
    hw::busWrite8(control, Control::kTickAck, 0);
    (void)hw::busRead16(ImmrRegs::gtmMode(3));
#if defined(CASE_BARE_ADDRESS)
    hw::busWrite8(0xE0000410u, 1);
#elif defined(CASE_BARE_OFFSET_IN_A_WINDOW)
    hw::busWrite8(control, 0x5E, 0);
#elif defined(CASE_ADDRESS_FROM_A_LOCAL_CONSTANT)
    constexpr std::uint32_t kAck = 0x9010005Eu;
    hw::busWrite8(kAck, 0);
#elif defined(CASE_REGISTER_MADE_OUTSIDE_ITS_MAP)
    hw::busWrite8(control, hw::regs::Reg<1, Control>(0x5E), 0);
#elif defined(CASE_REGISTER_OF_ANOTHER_DEVICE)
    hw::busWrite8(control, Spi::kCommand, 0);
#elif defined(CASE_WRONG_WIDTH)
    hw::busWrite16(control, Control::kTickAck, 0);
#elif defined(CASE_INDEX_PAST_THE_ARRAY)
    constexpr auto kFifthTimer = ImmrRegs::gtmMode(4);
    (void)hw::busRead16(kFifthTimer);
#endif
}
