/*
 * Reads and writes the non-volatile window by offset, with the power gate deciding how much of
 * each write takes effect. Apart from covers and at, the functions use the offset unchecked, so
 * callers test the range first.
 */
#include "nv_window.h"

#include <algorithm>
#include <cstring>

#include "base/power_gate.h"
#include "board/memory_map.h"
#include "nvmem/nv_window_faults.h"

namespace {

NvWriteFilter writeFilter = nullptr;

}  // namespace

void nv_window_set_write_filter(NvWriteFilter filter) { writeFilter = filter; }

namespace nv_window {

u32 size() { return nvRamGetStartAddress() != nullptr ? nvRamGetSize() : 0; }

bool covers(u32 offset, u32 length) {
    const u32 windowSize = size();
    // Subtracting avoids a wrapped sum: offset 16 plus length 0xFFFFFFF8 would come out as 8 and
    // pass.
    return offset <= windowSize && length <= windowSize - offset;
}

u8* at(u32 offset) { return offset < size() ? nvRamGetStartAddress() + offset : nullptr; }

u32 writeVerified(u32 offset, const u8* source, u32 length) {
    const power_gate::Verdict verdict = power_gate::write("sram", offset, length);
    if (verdict.kind == power_gate::Verdict::Fail) return 0;
    // The caller is told that all bytes were written, though no cell is touched here.
    if (verdict.kind == power_gate::Verdict::Dropped || verdict.kind == power_gate::Verdict::Lost) return length;
    const u32 stored = verdict.kind == power_gate::Verdict::Torn ? std::min(verdict.keep, length) : length;
    // Volatile makes each read-back a real load instead of a reuse of the value just stored.
    volatile u8* cells = nvRamGetStartAddress() + offset;
    // Taken before the loop, while the cells still hold their old bytes to compare with.
    const power_gate::Span change = power_gate::changedSpan(cells, length, [source](u32 i) { return source[i]; });
    for (u32 i = 0; i < stored; ++i) {
        cells[i] = writeFilter != nullptr ? writeFilter(offset + i, source[i]) : source[i];
        if (cells[i] != source[i]) {
            // The mismatching cell was written too: at i = 3, four cells are reported but only
            // three count as good.
            power_gate::stored(nvRamGetStartAddress() + offset, i + 1);
            return i;
        }
    }
    if (stored == length) {
        power_gate::stored(nvRamGetStartAddress() + offset + change.first, change.length);
        return length;
    }
    // Here stored is below length, so this cell is in range. Keeping 3 of 8 bytes with a flip
    // leaves bytes 0 to 2 intact and byte 3 garbled, four cells in all.
    if (verdict.flip != 0) cells[stored] = power_gate::garbled(source[stored], verdict);
    power_gate::stored(nvRamGetStartAddress() + offset, stored + (verdict.flip != 0 ? 1 : 0));
    power_gate::cut();
    return length;
}

void store(u32 offset, const u8* source, u32 length) {
    power_gate::store("sram", offset, nvRamGetStartAddress() + offset, source, length);
}

void clear(u32 offset, u32 length) { power_gate::clear("sram", offset, nvRamGetStartAddress() + offset, length); }

void read(u32 offset, u8* destination, u32 length) {
    if (length > 0) std::memcpy(destination, nvRamGetStartAddress() + offset, length);
}

}  // namespace nv_window
