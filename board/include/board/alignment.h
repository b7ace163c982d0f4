#pragma once
// Emulation of misaligned single-precision floating-point loads and stores, which the e300 core
// raises as alignment exceptions. The handler works on an exception frame and the data memory;
// on this host it is not installed (x86 has no such exception) but is the same decoder.
#include <cstdint>

struct AlignmentFrame {
    std::uint32_t dar;    // the data address
    std::uint32_t dsisr;  // the instruction's form, register numbers
    std::uint32_t pc;
    std::uint32_t gpr[32];
    double fpr[32];
};

// The target's data memory as the handler sees it (big-endian bytes at target addresses).
class AlignmentMemory {
public:
    virtual ~AlignmentMemory() = default;
    virtual bool load(std::uint32_t address, std::uint8_t out[4]) = 0;
    virtual bool store(std::uint32_t address, const std::uint8_t in[4]) = 0;
};

// The forms of the decode table (index from DSISR).
struct AlignmentForm {
    std::uint8_t length;  // bytes accessed
    std::uint8_t flags;   // kAlignLoad, kAlignStore, kAlignFloat, kAlignUpdate
};
constexpr std::uint8_t kAlignLoad = 0x01;
constexpr std::uint8_t kAlignStore = 0x02;
constexpr std::uint8_t kAlignFloat = 0x08;
constexpr std::uint8_t kAlignUpdate = 0x10;
AlignmentForm alignmentFormOf(std::uint32_t dsisr);

// 1 when the access was emulated (the frame and memory are updated, the program counter moved on);
// 0 for any other form, which goes on to the kernel's own handling: returning unchanged would only
// raise the same exception again.
int fix_FloatingPointAlignment(AlignmentFrame* frame, AlignmentMemory* memory);
// Floating-point register n as single precision into 4 bytes (big-endian), and back.
void getFloatingPointRegister(const AlignmentFrame* frame, int n, std::uint8_t out[4]);
void setFloatingPointRegister(AlignmentFrame* frame, int n, const std::uint8_t in[4]);
