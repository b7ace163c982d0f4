// Factory access through the factory passcode register.
#include <atomic>

#include "factory_access_code.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"

namespace {

// Wrong codes since the access was last cleared; the register is written from a Modbus task.
std::atomic<u8> g_wrong_codes{0};

}  // namespace

void instrument_set_factpass(u16 code) {
    instrument_ram()->factory_code = code;
    instrument_validate_factpass();
}

void instrument_validate_factpass() {
    qv_instrument_ram_t* r = instrument_ram();
    if (g_wrong_codes.load() >= kFactoryAccessMaxWrongCodes) return;
    if (r->factory_code == kFactoryAccessCode) {
        r->factory_flag = 1;
    } else if (r->factory_flag == 0) {
        g_wrong_codes.fetch_add(1);
    }
}

i16 instrument_get_factpass() { return 0; }

void instrument_clear_factpass() {
    qv_instrument_ram_t* r = instrument_ram();
    r->factory_code = 0;
    r->factory_flag = 0;
    g_wrong_codes.store(0);
}

u8 instrument_factpass_enabled() { return instrument_ram()->factory_flag; }
