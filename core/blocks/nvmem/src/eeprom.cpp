/*
 * Gives range-checked access to the EEPROM area: writes are verified in the window itself, while
 * reads are copied into one shared buffer, so a returned pointer keeps its bytes only until the
 * next read.
 */
#include "nvmem/eeprom.h"

#include <cstdio>

#include "nv_window.h"

namespace {

u8 eeprom_read_buf[kEepromReadBufferSize];

}  // namespace

int eeprom_page_write(u32 offset, const void* source, u32 length) {
    // The first test keeps the range inside the EEPROM area, the second inside the memory really
    // mapped, which may be smaller.
    if (!nv_range_ok(offset, length, kEepromSize) || !nv_window::covers(kEepromOffset + offset, length) ||
        (source == nullptr && length > 0)) {
        std::printf("EEPROM WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    const u32 written = nv_window::writeVerified(kEepromOffset + offset, static_cast<const u8*>(source), length);
    return written == length ? 0 : 1;
}

int eeprom_byte_write(u32 offset, u8 value) { return eeprom_page_write(offset, &value, 1); }

const u8* eeprom_n_byte_read(u32 offset, u32 length) {
    if (!nv_range_ok(offset, length, kEepromSize) || length > kEepromReadBufferSize ||
        !nv_window::covers(kEepromOffset + offset, length)) {
        std::printf("EEPROM READ MAX SIZE EXCEEDED\n");
        return nullptr;
    }
    nv_window::read(kEepromOffset + offset, eeprom_read_buf, length);
    return eeprom_read_buf;
}
