// The process byte and factory access-code registers.
#include "dbstart/process_registers.h"
#include "instrument_port.h"

#include "base/be.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol_devices.h"
#include "param/rules.h"

namespace {

constexpr int kRefused = 1;

}  // namespace

void nvol_retrieve_process_byte() {
    const u8* stored = nvol::devices().fram_n_byte_read(FRAM_PRIMARY, NVOL_FRAM_PROCESS_BYTE, 1);
    // A failed read counts as process byte 0. The request is 0 because the value needs no writing
    // back.
    dbstart_instrument::set_process_byte(stored != nullptr ? *stored : 0, 0);
}

u16 get_process_byte() { return dbstart_instrument::process_byte(); }

int set_process_byte(u16 value) {
    // The cast drops the high byte: 0x1234 is stored as 0x34.
    dbstart_instrument::set_process_byte(static_cast<u8>(value), 1);
    return 0;
}

u16 get_factpass() { return dbstart_instrument::factpass(); }

int set_factpass(u8 high, u8 low) {
    // Tested first, so outside configuration mode the code never reaches the instrument.
    if (!inInstModeConfig()) return kRefused;
    const u8 pair[2] = {high, low};
    // The high byte leads: 0x12 and 0x34 give 0x1234.
    dbstart_instrument::set_factpass(load_be<u16>(pair));
    return 0;
}
