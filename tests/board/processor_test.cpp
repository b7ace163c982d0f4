// Clock decode, processor identity and the floating-point alignment emulation.
#include <gtest/gtest.h>

#include <map>

#include "board/alignment.h"
#include "board/clock_freq.h"

namespace {

TEST(ClockDecode, TableAndFallback) {
    struct Case {
        std::uint32_t spmf, corePll, bus, core;
    };
    // Rows with spmf 2, 3 and 4 give a bus of 133, 200 and 266 MHz; 5, 7 and 0 all end at 165 MHz.
    // The core follows from the bus and corePll: 0x25 halves 165 to 82.5 MHz and 7 gives one and a
    // half times, 247.5 MHz. The 333 MHz row is not exactly twice 165, so that value is not a
    // plain product. A corePll of 0 gives 0.
    const Case cases[] = {{2, 2, 133000000, 133000000},   {3, 34, 200000000, 200000000}, {4, 66, 266000000, 266000000},
                          {2, 4, 133000000, 266000000},   {3, 36, 200000000, 400000000}, {5, 4, 165000000, 333000000},
                          {7, 0x25, 165000000, 82500000}, {5, 7, 165000000, 247500000},  {0, 0, 165000000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.spmf) + "/" + std::to_string(c.corePll));
        // spmf sits from bit 24 up and corePll from bit 16, below the fixed bit 23. The row 3/34
        // gives 0x83A20000. The two fixed bits, 31 and 23, are why lbiu and clkDiv are expected as
        // 1 in each case, while ddr stays 0.
        const SysClockFacts f = sysDecodeClocks(0x80000000u | c.spmf << 24 | 0x00800000u | c.corePll << 16);
        EXPECT_EQ(f.csb, c.bus);
        EXPECT_EQ(f.coreFreq, c.core);
        EXPECT_EQ(f.spmf, c.spmf);
        EXPECT_EQ(f.corePll, c.corePll);
        EXPECT_EQ(f.lbiu, 1u);
        EXPECT_EQ(f.ddr, 0u);
        EXPECT_EQ(f.clkDiv, 1u);
    }
}

TEST(ProcessorIdentity, ModelTexts) {
    EXPECT_STREQ(sysModelFor(0x80850010u, 0x80B00010u), "Freescale MPC8313E");
    EXPECT_STREQ(sysModelFor(0x80850020u, 0x80B10020u), "Freescale MPC8313E");
    EXPECT_STREQ(sysModelFor(0x80850010u, 0x80C00010u), "Freescale E300C3 - Unknown version");
    // The second argument is a known one here, so the core check comes first and decides the text
    // by itself.
    EXPECT_STREQ(sysModelFor(0x80830010u, 0x80B00010u), "Not E300 C3 CORE - device unknown");
    EXPECT_STREQ(sysModel(), "Freescale MPC8313E");
    EXPECT_STREQ(sysBspRev(), "2.4 ");
    EXPECT_EQ(sysGetPeripheralBase(), 0xE0000000u);
    EXPECT_EQ(sysPhysMemTop(), 0x4000000u);
}

// A sparse memory with a byte for each address used, so no alignment rule applies. Reading an
// address that was not set creates it as 0, and both calls report success.
class Memory : public AlignmentMemory {
public:
    bool load(std::uint32_t a, std::uint8_t out[4]) override {
        for (int i = 0; i < 4; ++i) out[i] = bytes[a + static_cast<std::uint32_t>(i)];
        return true;
    }
    bool store(std::uint32_t a, const std::uint8_t in[4]) override {
        for (int i = 0; i < 4; ++i) bytes[a + static_cast<std::uint32_t>(i)] = in[i];
        return true;
    }
    std::map<std::uint32_t, std::uint8_t> bytes;
};

// DSISR with the form index, the data register and the base register.
std::uint32_t dsisr(std::uint32_t index, std::uint32_t rt, std::uint32_t ra) { return index << 10 | rt << 5 | ra; }

TEST(Alignment, SinglePrecisionFormsAreEmulatedOthersPassedOn) {
    struct Case {
        const char* name;
        std::uint32_t index;
        int emulated;
        bool store;
        bool update;
    };
    // The index is built from bits: 0x10 marks the update forms, 0x02 a store, 0x01 double
    // precision, and 0x60 the indexed addressing. So stfsux is 0x7A and its double form stfdux is
    // 0x7B, which is passed on.
    const Case cases[] = {
        {"lfs", 0x08, 1, false, false},  {"lfsu", 0x18, 1, false, true},     {"lfsx", 0x68, 1, false, false},
        {"lfsux", 0x78, 1, false, true}, {"stfs", 0x0A, 1, true, false},     {"stfsu", 0x1A, 1, true, true},
        {"stfsx", 0x6A, 1, true, false}, {"stfsux", 0x7A, 1, true, true},    {"lfd", 0x09, 0, false, false},
        {"stfdux", 0x7B, 0, true, true}, {"integer", 0x00, 0, false, false}, {"unknown", 0x45, 0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Memory memory;
        const std::uint8_t pi[4] = {0x40, 0x49, 0x0F, 0xDB};  // 3.14159274f big-endian
        // The value starts on one side only: in memory for a load, in the register for a store.
        // The other side holds zero, so a match afterwards proves the transfer.
        for (int i = 0; i < 4; ++i) memory.bytes[0x1003 + static_cast<std::uint32_t>(i)] = c.store ? 0 : pi[i];
        AlignmentFrame frame{};
        frame.dar = 0x1003;
        // For lfs this is 0x08 << 10 | 7 << 5 | 9, or 0x20E9: data register 7, base register 9.
        frame.dsisr = dsisr(c.index, 7, 9);
        frame.pc = 0x4000;
        frame.gpr[9] = 0x1000;
        frame.fpr[7] = c.store ? 3.14159274 : 0.0;
        EXPECT_EQ(fix_FloatingPointAlignment(&frame, &memory), c.emulated);
        if (c.emulated == 0) {
            EXPECT_EQ(frame.pc, 0x4000u);  // left to the kernel: nothing changed
            EXPECT_EQ(frame.gpr[9], 0x1000u);
            EXPECT_EQ(frame.fpr[7], c.store ? 3.14159274 : 0.0);
            EXPECT_EQ(memory.bytes[0x1003], c.store ? 0 : 0x40);
            continue;
        }
        // An emulated instruction must not run again, so pc moves on by the four bytes of one
        // PowerPC instruction.
        EXPECT_EQ(frame.pc, 0x4004u);
        // Update forms leave the effective address in the base register, here the faulting address
        // 0x1003; the others keep 0x1000.
        EXPECT_EQ(frame.gpr[9], c.update ? 0x1003u : 0x1000u);
        if (c.store) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(memory.bytes[0x1003 + static_cast<std::uint32_t>(i)], pi[i]) << i;
        } else {
            EXPECT_FLOAT_EQ(static_cast<float>(frame.fpr[7]), 3.14159274f);
        }
    }
}

}  // namespace
