// The FPGA interrupt demultiplexer: one processor line (IRQ 19), five sources.
#include "board/fpga_int.h"

#include <atomic>

#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/interrupts.h"
#include "hw/regs/fpga.h"
#include "kernel/kernel.h"

namespace {

// Sources 0, 2 and 4 are flagged and masked in the control window's status, 1 and 3 in the SPI window.
using hw::regs::fpga::Control;
using hw::regs::fpga::Spi;

struct Vector {
    std::atomic<FpgaIntRoutine> routine{nullptr};
    std::atomic<std::intptr_t> arg{0};
};

Vector fpgaIntVecTable[FPGA_INT_SOURCE_COUNT];
std::atomic<board::FpgaSpiWindow> g_spiBase{};
std::atomic<board::FpgaControlWindow> g_interruptControlBase{};

// A source that fires with nothing connected is masked, so that a level that stays asserted cannot
// keep the processor in this interrupt.
void defaultRoutine(std::intptr_t source) {
    board::log("Spurious interrupt 0x%x\n", static_cast<unsigned>(source));
    sysFpgaIntDisable(static_cast<unsigned>(source));
}

// False until sysFpgaIntInit has stored both windows; until then enable and disable return -1 and
// the demultiplexer does nothing.
bool mapped() { return g_spiBase.load() && g_interruptControlBase.load(); }

// The read and the write are separate bus accesses, so callers hold the interrupt lock around
// this; the same goes for modifySpi.
void modifyStatus(std::uint8_t andMask, std::uint8_t orMask) {
    const board::FpgaControlWindow control = g_interruptControlBase.load();
    hw::busWrite8(control, Control::kStatus,
                  static_cast<std::uint8_t>((hw::busRead8(control, Control::kStatus) & andMask) | orMask));
}

void modifySpi(std::uint16_t andMask, std::uint16_t orMask) {
    const board::FpgaSpiWindow spi = g_spiBase.load();
    hw::busWrite16(spi, Spi::kControl,
                   static_cast<std::uint16_t>((hw::busRead16(spi, Spi::kControl) & andMask) | orMask));
}

}  // namespace

int sysFpgaIntInit() {
    board::FpgaSpiWindow spi;
    board::FpgaControlWindow control;
    if (!board::fpgaFind(&spi, &control)) {
        board::log("FPGA not found\n");
        board::halt();
        return -1;
    }
    // The vectors are filled before the processor line is connected, so the first interrupt finds
    // a routine for whichever source fired.
    for (unsigned s = 0; s < FPGA_INT_SOURCE_COUNT; ++s) {
        fpgaIntVecTable[s].routine.store(defaultRoutine);
        fpgaIntVecTable[s].arg.store(static_cast<std::intptr_t>(s));
    }
    g_spiBase.store(spi);
    g_interruptControlBase.store(control);
    const int key = intLock();
    modifySpi(0x7FFD, 0);
    // Keeping only the low four bits turns off sources 0, 2 and 4, whose enable bits 0x80, 0x50
    // and 0x20 all lie in the upper half.
    modifyStatus(0x0F, 0);
    intUnlock(key);
    hw::intConnect(hw::kVectorFpga, sysFpgaIntDemux, 0);
    return hw::intEnable(hw::kVectorFpga);
}

int sysFpgaIntConnect(unsigned source, FpgaIntRoutine routine, std::intptr_t arg) {
    if (source >= FPGA_INT_SOURCE_COUNT) return -1;
    const int key = intLock();  // the demultiplexer never sees a routine with another's argument
    fpgaIntVecTable[source].arg.store(arg);
    fpgaIntVecTable[source].routine.store(routine != nullptr ? routine : defaultRoutine);
    intUnlock(key);
    return 0;
}

int sysFpgaIntEnable(unsigned source) {
    if (source >= FPGA_INT_SOURCE_COUNT || !mapped()) return -1;
    const int key = intLock();
    switch (source) {
        case 0: modifyStatus(0xFF, 0x80); break;
        case 1: modifySpi(0xFFFF, 0x0002); break;
        case 2: modifyStatus(0xFF, 0x50); break;
        case 3: modifySpi(0xFFFF, 0x8200); break;
        default: modifyStatus(0xFF, 0x20); break;
    }
    intUnlock(key);
    return 0;
}

int sysFpgaIntDisable(unsigned source) {
    if (source >= FPGA_INT_SOURCE_COUNT || !mapped()) return -1;
    const int key = intLock();
    // Each mask is the complement of the bits sysFpgaIntEnable sets: 0x50 and 0xAF for source 2,
    // 0x8200 and 0x7DFF for source 3. A change to one switch must be made in the other too.
    switch (source) {
        case 0: modifyStatus(0x7F, 0); break;
        case 1: modifySpi(0xFFFD, 0); break;
        case 2: modifyStatus(0xAF, 0); break;
        case 3: modifySpi(0x7DFF, 0); break;
        default: modifyStatus(0xDF, 0); break;
    }
    intUnlock(key);
    return 0;
}

// Serves at most one source per call, the first that matches in the order 0 to 4; any other
// pending source is left untouched.
void sysFpgaIntDemux(std::intptr_t) {
    if (!mapped()) return;
    int source = -1;
    const int key = intLock();
    const std::uint16_t spi = hw::busRead16(g_spiBase.load(), Spi::kControl);
    const std::uint8_t status = hw::busRead8(g_interruptControlBase.load(), Control::kStatus);
    // A source counts only when its enable bit and its flag are both set: status 0x08 alone
    // selects nothing, 0x88 selects source 0, and 0x99 also selects source 0 although source 2 is
    // pending.
    if ((status & 0x88) == 0x88) {
        source = 0;
    } else if ((spi & 0x0003) == 0x0003) {
        source = 1;
    } else if ((status & 0x11) == 0x11) {
        source = 2;
    } else if ((spi & 0x0200) != 0 && (spi & 0x7C00) != 0) {
        // Any one of the five bits in 0x7C00 is enough here. The source is acknowledged and its
        // 0x0200 bit dropped, so 0x8600 is written back as 0x8400, and source 3 is not selected
        // again until that bit is set, as sysFpgaIntEnable(3) does.
        source = 3;
        hw::busWrite8(g_spiBase.load(), Spi::kErrorAck, 0);
        hw::busWrite16(g_spiBase.load(), Spi::kControl, static_cast<std::uint16_t>(spi & ~0x0200));
    } else if ((status & 0x22) == 0x22) {
        source = 4;
    }
    intUnlock(key);
    if (source < 0) return;
    const Vector& v = fpgaIntVecTable[source];
    // Called after the lock is released; a routine may itself call the enable and disable
    // functions, as defaultRoutine does.
    if (FpgaIntRoutine routine = v.routine.load()) routine(v.arg.load());
}

void fpgaIntResetForTest() {
    for (Vector& v : fpgaIntVecTable) {
        v.routine.store(nullptr);
        v.arg.store(0);
    }
    // With the windows emptied, mapped() is false again and sysFpgaIntInit has to run before a
    // source can be enabled.
    g_spiBase.store({});
    g_interruptControlBase.store({});
}
