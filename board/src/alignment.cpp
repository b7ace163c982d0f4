// Alignment-exception emulation of the 4-byte floating-point loads and stores.
#include "board/alignment.h"

#include "base/be.h"

namespace {

// Index = DSISR bits 15..21 (IBM numbering): for D-form instructions 00, opcode bit 5 and opcode
// bits 1..4; for X-form (opcode 31) extended-opcode bits 29..30, 25 and 21..24. Only the
// floating-point forms are listed; every other index is a form this handler does not emulate.
struct Row {
    std::uint8_t index;
    AlignmentForm form;
};
constexpr Row kForms[] = {
    {0x08, {4, kAlignLoad | kAlignFloat}},                  // lfs
    {0x09, {8, kAlignLoad | kAlignFloat}},                  // lfd
    {0x0A, {4, kAlignStore | kAlignFloat}},                 // stfs
    {0x0B, {8, kAlignStore | kAlignFloat}},                 // stfd
    {0x18, {4, kAlignLoad | kAlignFloat | kAlignUpdate}},   // lfsu
    {0x19, {8, kAlignLoad | kAlignFloat | kAlignUpdate}},   // lfdu
    {0x1A, {4, kAlignStore | kAlignFloat | kAlignUpdate}},  // stfsu
    {0x1B, {8, kAlignStore | kAlignFloat | kAlignUpdate}},  // stfdu
    {0x68, {4, kAlignLoad | kAlignFloat}},                  // lfsx
    {0x69, {8, kAlignLoad | kAlignFloat}},                  // lfdx
    {0x6A, {4, kAlignStore | kAlignFloat}},                 // stfsx
    {0x6B, {8, kAlignStore | kAlignFloat}},                 // stfdx
    {0x78, {4, kAlignLoad | kAlignFloat | kAlignUpdate}},   // lfsux
    {0x79, {8, kAlignLoad | kAlignFloat | kAlignUpdate}},   // lfdux
    {0x7A, {4, kAlignStore | kAlignFloat | kAlignUpdate}},  // stfsux
    {0x7B, {8, kAlignStore | kAlignFloat | kAlignUpdate}},  // stfdux
};

}  // namespace

AlignmentForm alignmentFormOf(std::uint32_t dsisr) {
    const std::uint32_t index = ((dsisr >> 10) & 0x7Fu) | ((dsisr >> 13) & 0x60u);
    for (const Row& row : kForms) {
        if (row.index == index) return row.form;
    }
    return {0, 0};
}

void getFloatingPointRegister(const AlignmentFrame* frame, int n, std::uint8_t out[4]) {
    store_be(out, static_cast<float>(frame->fpr[n & 31]));
}

void setFloatingPointRegister(AlignmentFrame* frame, int n, const std::uint8_t in[4]) {
    frame->fpr[n & 31] = load_be<float>(in);
}

int fix_FloatingPointAlignment(AlignmentFrame* frame, AlignmentMemory* memory) {
    if (frame == nullptr || memory == nullptr) return 0;
    const AlignmentForm form = alignmentFormOf(frame->dsisr);
    if (form.length != 4 || (form.flags & kAlignFloat) == 0) return 0;
    const int reg = static_cast<int>((frame->dsisr >> 5) & 31u);
    std::uint8_t bytes[4];
    if ((form.flags & kAlignLoad) != 0) {
        if (!memory->load(frame->dar, bytes)) return 0;
        setFloatingPointRegister(frame, reg, bytes);
    } else {
        getFloatingPointRegister(frame, reg, bytes);
        if (!memory->store(frame->dar, bytes)) return 0;
    }
    if ((form.flags & kAlignUpdate) != 0) frame->gpr[frame->dsisr & 31u] = frame->dar;
    frame->pc += 4;
    return 1;
}
