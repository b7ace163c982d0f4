#include "board/hw_init.h"

#include <array>

#include "board/clock_freq.h"
#include "board/raw_flash.h"
#include "hw/bus.h"
#include "hw/regs/e300.h"
#include "hw/regs/immr.h"
#include "hw/regs/lbc.h"
#include "hw/sim_board.h"

std::uint32_t bsp_sram_size = 0;

namespace {

namespace e300 = hw::regs::e300;
namespace immr = hw::regs::immr;
namespace lbc = hw::regs::lbc;

constexpr std::uint32_t kTwoMiB = 0x200000u;
constexpr std::uint32_t kFourMiB = 0x400000u;
constexpr std::uint32_t kFlash128MiB = 0x8000000u;
constexpr std::uint8_t kProbeLow = 0x5A;
constexpr std::uint8_t kProbeHigh = 0xA5;
constexpr int kArrayPolls = 1000;  // a controller that has not stepped by then never will

using immr::ImmrRegs;
using lbc::Bank;
using lbc::Lbc;

template <class Device>
void modify32(hw::regs::Reg<4, Device> reg, std::uint32_t clear, std::uint32_t set) {
    hw::busWrite32(reg, (hw::busRead32(reg) & ~clear) | set);
}

// A machine's array: its patterns start at fixed words (single read 0, burst read 8, single write
// 0x18, burst write 0x20, refresh 0x30, exception 0x3C). Both memories are asynchronous: a single
// access asserts the chip select and the strobe for the access time, then releases them; bursts,
// refresh and exceptions only end. Every unused word ends a pattern too.
using UpmTable = std::array<std::uint32_t, lbc::kUpmWords>;
constexpr std::uint32_t kUpmEnd = 0xFFFFFC01u;

constexpr UpmTable upmTable(std::uint32_t readAccess, std::uint32_t writeAccess) {
    UpmTable table{};
    for (std::uint32_t& word : table) word = kUpmEnd;
    table[0x00] = readAccess;
    table[0x01] = readAccess;
    table[0x18] = writeAccess;
    table[0x19] = writeAccess;
    return table;
}

constexpr UpmTable kSramMachine = upmTable(0x0FFFEC04u, 0x0FFFEC00u);
constexpr UpmTable kFlashMachine = upmTable(0x0FFFE404u, 0x0FFFE400u);

}  // namespace

std::uint32_t sysGetFlashSize() { return m29ewSimpleGetSize(); }

int sysUpmConfig(std::uint32_t csBase, int machine, const std::uint32_t* table, int count) {
    const hw::regs::Reg<4, Lbc> mode = machine == 0 ? Lbc::kMamr : Lbc::kMbmr;
    const auto bank = hw::regs::Window<Bank>::at(csBase);
    const std::uint32_t normal = hw::busRead32(mode) & lbc::kMxmrKeep;
    hw::busWrite32(mode, normal | lbc::kMxmrOpWriteArray);
    int result = 0;
    for (int i = 0; i < count && result == 0; ++i) {
        hw::busWrite32(Lbc::kMdr, table[i]);
        (void)hw::busRead32(Lbc::kMdr);            // the word is in before the bank is accessed
        hw::busWrite8(bank, Bank::kFirstByte, 0);  // the access stores it in the array
        const std::uint32_t next = static_cast<std::uint32_t>(i + 1) & lbc::kMxmrAddressMask;
        int polls = kArrayPolls;
        while ((hw::busRead32(mode) & lbc::kMxmrAddressMask) != next && --polls > 0) {
        }
        if (polls == 0) result = -1;
    }
    hw::busWrite32(mode, normal);
    return result;
}

void sysHwMemInit() {
    const hw::regs::Reg<4, Lbc> option = Lbc::kOr[lbc::kSramChipSelect];
    modify32(option, ~lbc::kOrAttributes, lbc::kOrMask4MiB);
    const std::uint8_t low = hw::busRead8(Bank::kSram, Bank::kFirstByte);
    const std::uint8_t high = hw::busRead8(Bank::kSram, Bank::kSramProbe);
    hw::busWrite8(Bank::kSram, Bank::kSramProbe, kProbeHigh);
    hw::busWrite8(Bank::kSram, Bank::kFirstByte, kProbeLow);
    if (hw::busRead8(Bank::kSram, Bank::kSramProbe) != kProbeHigh) {
        // The second write landed on the probe byte: a 2 MiB part repeating in the upper half.
        hw::busWrite8(Bank::kSram, Bank::kFirstByte, low);
        modify32(option, ~lbc::kOrAttributes, lbc::kOrMask2MiB);
        bsp_sram_size = kTwoMiB;
        return;
    }
    hw::busWrite8(Bank::kSram, Bank::kFirstByte, low);
    hw::busWrite8(Bank::kSram, Bank::kSramProbe, high);
    bsp_sram_size = kFourMiB;
}

void sysHwInit() {
    modify32(ImmrRegs::kAcr, 0, immr::kAcrAtInit);
    hw::coreSprWrite(e300::kSprHid0, e300::kHid0AtInit);
    hw::coreMsrWrite(hw::coreMsrRead() | e300::kMsrRecoverable);
    hw::coreSprWrite(e300::kSprHid2, hw::coreSprRead(e300::kSprHid2) | e300::kHid2AtInit);

    modify32(ImmrRegs::kSccr, immr::kSccrTsec1Clock1, 0);
    modify32(ImmrRegs::kSccr, 0, immr::kSccrTsecClocksAtInit);
    modify32(ImmrRegs::kSpcr, 0, immr::kSpcrTimebaseEnable);

    sysUpmConfig(lbc::kSramBase, 0, kSramMachine.data(), lbc::kUpmWords);
    if (sysGetFlashSize() == kFlash128MiB) {
        hw::busWrite32(ImmrRegs::kLblawar0, immr::kLblawarEnable | immr::kLblawarSize128MiB);
        hw::busWrite32(Lbc::kBr[lbc::kFlashChipSelect],
                       lbc::kFlashBase | lbc::kBrPort16 | lbc::kBrMachineUpmB | lbc::kBrValid);
        hw::busWrite32(Lbc::kOr[lbc::kFlashChipSelect], lbc::kOrMask128MiB | lbc::kOr0FlashAttributes);
        hw::busWrite32(Lbc::kMbmr, lbc::kMbmrFlash);
        sysUpmConfig(lbc::kFlashBase, 1, kFlashMachine.data(), lbc::kUpmWords);
    }

    sysQuillmereTimebaseInit();  // reads the bus clock first
    sysHwMemInit();
}

void hwInitResetForTest() { bsp_sram_size = 0; }
