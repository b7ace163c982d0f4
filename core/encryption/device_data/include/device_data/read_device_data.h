#pragma once
// The device data of the credential encryption: each listed parameter's value as the bytes of its
// storage. Callers hold the parameter-database semaphore.
#include <cstddef>

#include "base/types.h"
#include "model/cisp.h"

// Value size of a parameter as device data: 1 for bit, u8 and edge parameters, 2 for i16, 4 for
// time, f32, f32 with status, i32 and parameter addresses; a text gives as many bytes of its stored
// 16-bit units as its maximum length in characters.
// Answers 1 with *size set (and the bytes copied when output_size holds them; output may be null
// to ask the size only); reg, when given, receives the parameter's Modbus register, or
// DEVICE_DATA_NO_REGISTER when the register map has none. 0 for an address that names no
// parameter (nothing set).
constexpr u16 DEVICE_DATA_NO_REGISTER = 0xFFFF;
int DeviceIDMSymmetricEncryption_ReadDeviceData(CISP cisp, u8* output, std::size_t output_size, u16* reg,
                                                std::size_t* size);

// The register map stands above the encryption: start-up hands in its lookup (a parameter's register,
// DEVICE_DATA_NO_REGISTER when the map has none). Without one no parameter has a register.
using DeviceDataRegisterLookup = u16 (*)(CISP cisp);
void device_data_set_register_lookup(DeviceDataRegisterLookup lookup);

namespace encryption {
// The credential encryption's reader of device data (encryption::DeviceDataSource::read).
std::size_t read_device_data(CISP cisp, u8* output, std::size_t size);
}  // namespace encryption
