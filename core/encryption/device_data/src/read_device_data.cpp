/*
 * Turns a parameter into raw bytes: its type fixes the size, and the stored value is copied
 * unchanged. Callers can ask for the size with a null output, then fetch the bytes. The register
 * lookup is one shared pointer, null until installed.
 */
#include "device_data/read_device_data.h"

#include <cstring>

#include "model/data_types.h"
#include "param/param_access.h"

namespace {

std::size_t value_size(CISP cisp) {
    switch (PA_Get_Type(cisp)) {
        case PT_BIT:
        case PT_U8:
        case PT_EDGE: return 1;
        case PT_I16: return 2;
        case PT_TIME32:
        case PT_F32:
        case PT_F32_STATUS:
        case PT_I32:
        case PT_CISP: return 4;
        case PT_STRING: {
            // The first byte of the high limit is used as a byte count: a limit of 20 gives 20
            // bytes, or ten 16-bit units.
            const u8* high = PA_Get_High_Limit(cisp);
            return high != nullptr ? *high : 0;
        }
        default: return 0;
    }
}

DeviceDataRegisterLookup g_register_of = nullptr;

u16 register_of(CISP cisp) { return g_register_of != nullptr ? g_register_of(cisp) : DEVICE_DATA_NO_REGISTER; }

}  // namespace

int DeviceIDMSymmetricEncryption_ReadDeviceData(CISP cisp, u8* output, std::size_t output_size, u16* reg,
                                                std::size_t* size) {
    const u8* value = PA_Get_Value_Pointer(cisp);
    if (cisp == CISP_NONE || value == nullptr) return 0;
    const std::size_t n = value_size(cisp);
    if (size != nullptr) *size = n;
    // A buffer that is too small receives nothing, yet the answer stays 1 with the needed size.
    if (output != nullptr && n <= output_size) std::memcpy(output, value, n);
    if (reg != nullptr) *reg = register_of(cisp);
    return 1;
}

void device_data_set_register_lookup(DeviceDataRegisterLookup lookup) { g_register_of = lookup; }

namespace encryption {

std::size_t read_device_data(CISP cisp, u8* output, std::size_t size) {
    std::size_t n = 0;
    return DeviceIDMSymmetricEncryption_ReadDeviceData(cisp, output, size, nullptr, &n) != 0 ? n : 0;
}

}  // namespace encryption
