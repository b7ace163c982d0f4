// The board's first hardware initialisation: core, clock and local bus registers, the machines'
// arrays, and the SRAM size found by address aliasing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/clock_freq.h"
#include "board/hw_init.h"
#include "board/memory_map.h"
#include "hw/bus.h"
#include "hw/regs/e300.h"
#include "hw/regs/immr.h"
#include "hw/regs/lbc.h"
#include "hw/sim_board.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

namespace immr = hw::regs::immr;
namespace lbc = hw::regs::lbc;

using immr::ImmrRegs;
using lbc::Bank;
using lbc::Lbc;

testboard::Options withToml(const std::string& toml) {
    testboard::Options options;
    options.boardToml = toml;
    return options;
}

TEST(HwInit, SetsTheCoreClocksAndTheFlashBankOfA128MiBChip) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());  // runs the first initialisation, as the kernel does
    ASSERT_TRUE(board.ok()) << board.error();
    EXPECT_EQ(hw::busRead32(ImmrRegs::kAcr) & 0x1u, 0x1u);
    EXPECT_EQ(hw::busRead32(ImmrRegs::kSccr), 0x70000000u);
    EXPECT_EQ(hw::busRead32(ImmrRegs::kSpcr) & 0x400000u, 0x400000u);
    EXPECT_EQ(hw::coreSprRead(hw::regs::e300::kSprHid0), 0x80000000u);
    EXPECT_EQ(hw::coreSprRead(hw::regs::e300::kSprHid2) & 0x4E00000u, 0x4E00000u);
    EXPECT_EQ(hw::coreMsrRead() & 0x2u, 0x2u);
    EXPECT_EQ(hw::busRead32(ImmrRegs::kLblawar0), 0x8000001Au);
    EXPECT_EQ(hw::busRead32(Lbc::kBr[0]), 0xF80010A1u);
    EXPECT_EQ(hw::busRead32(Lbc::kOr[0]), 0xF8000100u);
    EXPECT_EQ(hw::busRead32(Lbc::kMbmr), 0x083C0000u);  // back to normal operation
    EXPECT_EQ(hw::busRead32(Lbc::kMamr) & lbc::kMxmrOpMask, 0u);
    // Each machine holds a full array: a read pattern at 0, a write pattern at 0x18, the rest ends.
    for (int machine : {0, 1}) {
        SCOPED_TRACE(machine);
        EXPECT_NE(hw::upmWord(machine, 0), 0u);
        EXPECT_NE(hw::upmWord(machine, 0x18), 0u);
        EXPECT_EQ(hw::upmWord(machine, 63), 0xFFFFFC01u);
    }
    EXPECT_NE(hw::upmWord(0, 0), hw::upmWord(1, 0));
    EXPECT_EQ(sysQuillmereTimebaseTicksPerSecondDivisor, 165000000u / 4);
    EXPECT_EQ(bsp_sram_size, 4u << 20);
}

TEST(HwInit, ASmallerFlashKeepsTheBootBankAndItsMachineCannotBeLoaded) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path(), withToml("[memory]\nnor_size = 67108864\n"));
    ASSERT_TRUE(board.ok()) << board.error();
    EXPECT_EQ(hw::busRead32(ImmrRegs::kLblawar0), 0u);
    EXPECT_EQ(hw::busRead32(Lbc::kBr[0]) & lbc::kBrMachineMask, lbc::kBrMachineGpcm);
    EXPECT_EQ(hw::upmWord(1, 0), 0u);
    EXPECT_NE(hw::upmWord(0, 0), 0u);
    // The flash bank is not on UPM B: its array address never moves, and the load gives up.
    const std::uint32_t word = 0x12345678u;
    EXPECT_EQ(sysUpmConfig(lbc::kFlashBase, 1, &word, 1), -1);
    EXPECT_EQ(hw::busRead32(Lbc::kMbmr) & lbc::kMxmrOpMask, 0u);
    EXPECT_EQ(hw::upmWord(1, 0), 0u);
}

TEST(HwInit, SramSizeIsFoundByAliasingAndTheProbedBytesSurvive) {
    struct Case {
        std::uint32_t size;
        std::uint32_t optionMask;
    };
    for (const Case c : {Case{2u << 20, 0xFFE00000u}, Case{4u << 20, 0xFFC00000u}}) {
        SCOPED_TRACE(c.size);
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path(), withToml("[memory]\nsram_size = " + std::to_string(c.size) + "\n"));
        ASSERT_TRUE(board.ok()) << board.error();
        std::uint8_t* sram = hw::boardSram().data();
        sram[0] = 0x11;
        sram[0x200000u % c.size + 1] = 0x22;  // a neighbour the probe must not touch
        if (c.size > 0x200000u) sram[0x200000u] = 0x33;
        bsp_sram_size = 0;
        sysHwMemInit();
        EXPECT_EQ(bsp_sram_size, c.size);
        EXPECT_EQ(bspSramSize(), c.size);
        EXPECT_EQ(hw::busRead32(Lbc::kOr[lbc::kSramChipSelect]) & lbc::kOrAddressMask, c.optionMask);
        EXPECT_EQ(sram[0], 0x11);
        EXPECT_EQ(sram[(0x200000u) % c.size + 1], 0x22);
        const std::uint8_t probeByte = c.size > 0x200000u ? sram[0x200000u] : 0x33;
        EXPECT_EQ(probeByte, 0x33);
        // The bank now ends where the part does.
        EXPECT_EQ(hw::busRead8(Bank::kSram, Bank::kFirstByte), 0x11);
        EXPECT_EQ(hw::busRead8(Bank::kSram, Bank::kSramProbe), c.size > 0x200000u ? 0x33 : 0xFF);
    }
}

}  // namespace
