// Redundancy handshake lines. The own-lines register of the FPGA control window is a plain
// register in the FPGA: a 0 written to a line clears it. So that one line's write does not drop the others, every write
// keeps the other lines as read; only the I/O-bus pair is exclusive (claiming the bus clears the release and releasing
// it clears the claim), and bit 0 is the strobe that acknowledges the partner.
#include "board/redundancy.h"

#include <atomic>

#include "board/fpga_int.h"
#include "board/leds.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/regs/fpga.h"
#include "kernel/kernel.h"

namespace {

using hw::regs::fpga::Control;
constexpr std::uint16_t kAck = hw::regs::fpga::kOwnLinesAck;
constexpr std::uint16_t kIoPair = hw::regs::fpga::kOwnLinesIoPair;  // A_IO (bit 7) and A_REL_IO (bit 8)

std::atomic<board::FpgaControlWindow> sysQuillmereRedundancyPciBase{};
std::atomic<void (*)()> sysQuillmereRedundantB_REL_IO_Hook{nullptr};

int bitA(int bit) {
    const board::FpgaControlWindow base = sysQuillmereRedundancyPciBase.load();
    return base ? (hw::busRead16(base, Control::kOwnLines) >> bit) & 1 : 0;
}

int bitB(int bit) {
    const board::FpgaControlWindow base = sysQuillmereRedundancyPciBase.load();
    return base ? (hw::busRead16(base, Control::kPartnerLines) >> bit) & 1 : 0;
}

// One locked read-modify-write of the own lines: keep the bits of keep, then set setBits.
// Returns the word read back.
std::uint16_t writeA(std::uint16_t keep, std::uint16_t setBits) {
    const board::FpgaControlWindow base = sysQuillmereRedundancyPciBase.load();
    if (!base) return 0;
    const int key = intLock();
    const std::uint16_t now = hw::busRead16(base, Control::kOwnLines);
    hw::busWrite16(base, Control::kOwnLines, static_cast<std::uint16_t>((now & keep) | setBits));
    const std::uint16_t readBack = hw::busRead16(base, Control::kOwnLines);
    intUnlock(key);
    return readBack;
}

constexpr std::uint16_t kKeepLines = static_cast<std::uint16_t>(~kAck);
constexpr std::uint16_t kKeepForIoPair = static_cast<std::uint16_t>(~(kAck | kIoPair));

void sysQuillmereRedundantB_REL_IO_Intr(std::intptr_t) {
    writeA(kKeepLines, kAck);
    if (void (*hook)() = sysQuillmereRedundantB_REL_IO_Hook.load()) hook();
}

}  // namespace

int sysQuillmereRedundantInit() {
    sysQuillmerePostMessage(POST_REDUNDANT, 1, "REDUNDANT");
    board::FpgaControlWindow control;
    if (!board::fpgaFind(nullptr, &control)) {
        sysQuillmerePostMessage(POST_REDUNDANT, 0, "REDUNDANT (PCI)");
        return -1;
    }
    sysQuillmereRedundancyPciBase.store(control);
    sysFpgaIntConnect(FPGA_INT_B_REL_IO, sysQuillmereRedundantB_REL_IO_Intr, 0);
    return sysFpgaIntEnable(FPGA_INT_B_REL_IO);
}

void sysQuillmereRedundantB_REL_IO_HookAdd(void (*routine)()) { sysQuillmereRedundantB_REL_IO_Hook.store(routine); }

int SysQuillmereRedundantGetA_PRIMARY() { return bitA(1); }
int SysQuillmereRedundantGetA_FORCED() { return bitA(4); }
int SysQuillmereRedundantGetA_IO() { return bitA(7); }
int SysQuillmereRedundantGetA_REL_IO() { return bitA(8); }
int SysQuillmereRedundantGetA_INIT_OK() { return bitA(9); }
int SysQuillmereRedundantGetA_CSP() { return bitA(10); }
int SysQuillmereRedundantGetA_LOCKED() { return bitA(15); }
int SysQuillmereRedundantGetB_PRIMARY() { return bitB(1); }
int SysQuillmereRedundantGetB_IO() { return bitB(7); }
int SysQuillmereRedundantGetB_INIT_OK() { return bitB(9); }
int SysQuillmereRedundantGetB_CSP() { return bitB(10); }

int SysQuillmereRedundantGetB_FAILED() {
    const int key = intLock();
    const int value = bitB(8);
    intUnlock(key);
    return value;
}

void SysQuillmereRedundantSetA_FORCED() { writeA(kKeepLines, 1u << 4); }
void SysQuillmereRedundantSetA_IO() { writeA(kKeepForIoPair, 1u << 7); }
void SysQuillmereRedundantSetA_REL_IO() { writeA(kKeepForIoPair, 1u << 8); }
void SysQuillmereRedundantSetA_LOCKED() { writeA(kKeepLines, 1u << 15); }

void SysQuillmereRedundantSetA_INIT_OK(int flag) {
    writeA(static_cast<std::uint16_t>(kKeepLines & ~(1u << 9)), flag != 0 ? (1u << 9) : 0);
}

void SysQuillmereRedundantSetA_PRIMARY(int flag) {
    const std::uint16_t readBack =
        writeA(static_cast<std::uint16_t>(kKeepLines & ~(1u << 1)), flag != 0 ? (1u << 1) : 0);
    if (flag != 0 && (readBack & (1u << 1)) == 0) board::log("SET_A_PRI FAILED");
}

std::uint32_t SysQuillmereRedundantGetSimplex() { return 0; }

void redundancyResetForTest() {
    sysQuillmereRedundancyPciBase.store({});
    sysQuillmereRedundantB_REL_IO_Hook.store(nullptr);
}
