#pragma once
// Device profiles of the Modbus master block: per kind of slave its defaults, the range of the
// shared "Parameter List" enumeration it owns and the ready-made parameters (rows) a data item
// may select; the identification codes a search maps to a model and a profile.
#include "blockgen/ModbusDevice.h"
#include "master/mc_types.h"

namespace mbprofile {

constexpr u8 kProfileCount = 11;

struct Row {
    u8 value;  // parameter-list value
    ENUM_MCDataTypes type;
    u8 bit;
    u8 function;
    u16 base;
    ENUM_MCUpdateIntervals priority;
    u8 count;    // instances
    u16 stride;  // registers between instances
    bool scalable;
};

struct Profile {
    const char* name;
    u16 timeoutMs;
    u8 retries;
    u8 maxBlock;
    u8 low;  // parameter-list range, ending with User Defined and Off
    u8 high;
    const Row* rows;
    u8 rowCount;
    u8 userDefined() const { return static_cast<u8>(high - 1); }
    u8 off() const { return high; }
};

// nullptr for an index outside 0..10.
const Profile* profile(u8 index);
// The row of value in the profile's rows, or nullptr.
const Row* findRow(u8 profileIndex, u8 value);

struct Identity {
    u16 code;
    const char* model;
    u8 profile;
};
const Identity* identities(u8* count);

}  // namespace mbprofile

// By parameter-list value.
bool ModbusDevice_profiles_is_off_param(u8 value);
bool ModbusDevice_profiles_is_user_defined_param(u8 value);
bool ModbusDevice_profiles_is_one_only(u8 value);
bool ModbusDevice_profiles_is_auto_man_param(u8 value);
bool ModbusDevice_profiles_is_sys_alarm_param(u8 value);
bool ModbusDevice_profiles_is_chan_alarm_param(u8 value);
// By data item (its Parameter List and Function Code, and its slave's profile).
bool ModbusDevice_profiles_is_read_digital_param(const ModbusDevice_nv_t* nv);
bool ModbusDevice_profiles_is_write_digital_param(const ModbusDevice_nv_t* nv);
bool ModbusDevice_profiles_is_scaled_data_type(const ModbusDevice_nv_t* nv);

// The profile of a 16-bit identification code, with its model name ("3rd Party" and 0 when the
// code is not in the table).
u8 ModbusDevice_identify_profile(u16 code, const char** model);
// Descriptor := model, Profile := profile, Timeout, Retries and Max Block Size := the profile's;
// false for a profile outside 0..10 (nothing written).
bool ModbusDevice_profiles_configure_device(ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram, u8 profile,
                                            const char* model);
// Modbus Address, Function Code, Data Type, Priority (and Bit Position for profile 4) from the
// item's row and Number; nothing for User Defined or a value without a row.
void ModbusDevice_profiles_configure_data_item(ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram);
// Instance Lim Hi := the row's instance count (0 without a row), returned.
u8 ModbusDevice_profiles_get_param_instances(ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram);
// Modbus Address := 0, Function Code := 3, Parameter List := the profile's Off value.
void Modbus_profiles_default_param_index(ModbusDevice_nv_t* nv, u8 profile);
// Update rate code to seconds; any other code 0.125.
f64 Modbus_profiles_convert_priority(u8 code);
// The slave's profile range applied to every data item of slave (0..31), or to one data item
// (32..231); items outside the range are set back to the profile's defaults.
void ModbusDevice_update_data_items_for_new_profile(u8 slave);
void ModbusDevice_update_data_item_for_new_slave(u8 item);
