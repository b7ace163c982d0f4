// The profile functions: parameter classes, identification, and configuring slaves and data items
// from their profile.
#include "master_block/profiles.h"

#include <cmath>

#include "block_data.h"

using namespace mbdevice;
using mbprofile::findRow;
using mbprofile::profile;

namespace {

template <std::size_t N>
bool oneOf(u8 value, const u8 (&set)[N]) {
    for (u8 v : set) {
        if (v == value) return true;
    }
    return false;
}

bool inRange(u8 value, u8 low, u8 high) { return value >= low && value <= high; }

// Number clipped to the row's instance count, so that it never names a register past the row.
void clipNumber(ModbusDevice_nv_t* nv, u8 instances) {
    // With 9 asked for and 4 instances, number becomes 4. A count of 0, meaning no row was found,
    // leaves it alone.
    if (instances >= 1 && nv->number > instances) writeU8(nv->number, instances);
}

}  // namespace

// Holds the last value of each profile's table. A new profile needs its Off value added here, or
// its Off items would get a transaction.
bool ModbusDevice_profiles_is_off_param(u8 value) {
    static constexpr u8 kOff[] = {9, 25, 39, 55, 74, 100, 119, 134, 191, 251};
    return oneOf(value, kOff);
}

bool ModbusDevice_profiles_is_user_defined_param(u8 value) {
    static constexpr u8 kUser[] = {8, 24, 38, 54, 73, 99, 118, 133, 190, 250};
    return oneOf(value, kUser);
}

// Such parameters are commands: valueToSend() sends 1 whatever the item's value is.
bool ModbusDevice_profiles_is_one_only(u8 value) { return inRange(value, 70, 72); }

// For these rows valueToSend() takes nv->mode in place of the value.
bool ModbusDevice_profiles_is_auto_man_param(u8 value) {
    static constexpr u8 kAutoMan[] = {7, 22, 37, 48, 84, 114};
    return oneOf(value, kAutoMan);
}

bool ModbusDevice_profiles_is_sys_alarm_param(u8 value) {
    static constexpr u8 kSys[] = {16, 17, 18, 19, 36, 47, 92, 93, 94, 187, 188, 189};
    return oneOf(value, kSys);
}

bool ModbusDevice_profiles_is_chan_alarm_param(u8 value) { return inRange(value, 88, 91) || inRange(value, 153, 186); }

// The function code is tested as well, since codes 1 and 2 read single bits; this way a User
// Defined item also counts as digital.
bool ModbusDevice_profiles_is_read_digital_param(const ModbusDevice_nv_t* nv) {
    static constexpr u8 kDigital[] = {49, 50, 51, 52, 69, 97, 98};
    return nv->function_code == 1 || nv->function_code == 2 || oneOf(nv->param_list, kDigital);
}

bool ModbusDevice_profiles_is_write_digital_param(const ModbusDevice_nv_t* nv) {
    return nv->function_code == 5 || nv->function_code == 15 || nv->param_list == 95 || nv->param_list == 96;
}

// The row must allow scaling and the item's present type must be an integer. The second test
// matters for User Defined rows, whose type can be changed.
bool ModbusDevice_profiles_is_scaled_data_type(const ModbusDevice_nv_t* nv) {
    const mbprofile::Row* row = findRow(slaveProfile(nv), nv->param_list);
    return row != nullptr && row->scalable && (nv->data_type == MC_INT || nv->data_type == MC_UINT);
}

// Code 0x0143 gives model "Q7M16" and profile 4. An unmatched code gives profile 0 and that
// profile's name, so *model is set on both paths and points to static text.
u8 ModbusDevice_identify_profile(u16 code, const char** model) {
    u8 count = 0;
    const mbprofile::Identity* table = mbprofile::identities(&count);
    for (u8 i = 0; i < count; ++i) {
        if (table[i].code == code) {
            *model = table[i].model;
            return table[i].profile;
        }
    }
    *model = profile(0)->name;
    return 0;
}

// An unknown index returns false before anything is written.
bool ModbusDevice_profiles_configure_device(ModbusDevice_nv_t* nv, ModbusDevice_ram_t*, u8 index, const char* model) {
    const mbprofile::Profile* p = profile(index);
    if (p == nullptr) return false;
    writeText(nv->descriptor, 21, model);
    writeU8(nv->profile, index);
    writeF32(nv->timeout, p->timeoutMs);
    writeU8(nv->retries, p->retries);
    writeU8(nv->max_block, p->maxBlock);
    return true;
}

void ModbusDevice_profiles_configure_data_item(ModbusDevice_nv_t* nv, ModbusDevice_ram_t*) {
    // A User Defined item keeps its own register, function and type; the row's placeholders would
    // overwrite them.
    if (ModbusDevice_profiles_is_user_defined_param(nv->param_list)) return;
    const u8 index = slaveProfile(nv);
    const mbprofile::Row* row = findRow(index, nv->param_list);
    if (row == nullptr) return;
    // Numbers count from 1, and 0 is treated as 1 so that the subtraction can't wrap.
    const u32 i = nv->number == 0 ? 0 : nv->number - 1u;
    // Value 5 with number 3 gives 0x8006 + 2 * 0x400 = 0x8806. The sum is cut to 16 bits, the
    // width of a Modbus address, and such a number is exact in a float.
    writeF32(nv->modbus_address, static_cast<f64>(static_cast<u16>(row->base + i * row->stride)));
    writeU8(nv->function_code, row->function);
    writeU8(nv->data_type, row->type);
    writeU8(nv->priority, row->priority);
    // Profile 4 is the one whose table has bit rows; elsewhere the item's bit position is left as
    // it is.
    if (index == 4) writeU8(nv->bit_position, row->bit);
}

// Besides returning the count it stores it in ram->instance_hi and may lower nv->number. Without a
// row the count is 0.
u8 ModbusDevice_profiles_get_param_instances(ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram) {
    const mbprofile::Row* row = findRow(slaveProfile(nv), nv->param_list);
    ram->instance_hi = row == nullptr ? 0 : row->count;
    clipNumber(nv, ram->instance_hi);
    return ram->instance_hi;
}

// Turns the item Off with a plain read of register 0, using profile 0's Off value when the index
// is unknown.
void Modbus_profiles_default_param_index(ModbusDevice_nv_t* nv, u8 index) {
    const mbprofile::Profile* p = profile(index);
    if (p == nullptr) p = profile(0);
    writeF32(nv->modbus_address, 0.0);
    writeU8(nv->function_code, 3);
    writeU8(nv->param_list, p->off());
}

// Codes 0 to 15 pick a time in seconds, such as 5 for 5 s; a higher code falls back to the
// fastest, 0.125 s.
f64 Modbus_profiles_convert_priority(u8 code) {
    static constexpr f64 kSeconds[] = {0.125, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800, 3600};
    return code < 16 ? kSeconds[code] : 0.125;
}

namespace {

void applyRange(u8 item) {
    ModbusDevice_nv_t* nv = nvOf(item);
    ModbusDevice_ram_t* ram = ramOf(item);
    const u8 index = slaveProfile(nv);
    const mbprofile::Profile* p = profile(index);
    if (p == nullptr) p = profile(0);
    ram->param_lo = p->low;
    ram->param_hi = p->high;
    // Comes before the instance lookup, which goes by param_list. An item on value 113 whose slave
    // moves to profile 4 (12 to 25) is set to 25, and its number is then clipped to 1.
    if (!inRange(nv->param_list, p->low, p->high)) Modbus_profiles_default_param_index(nv, index);
    ModbusDevice_profiles_get_param_instances(nv, ram);
}

}  // namespace

// Touches just the items assigned to this slave. One whose value still fits the new range keeps
// it, as between profiles 6 and 7, which share 61 to 74.
void ModbusDevice_update_data_items_for_new_profile(u8 slave) {
    for (u8 item = kSlaves; item < kInstances; ++item) {
        if (nvOf(item)->slave == slave) applyRange(item);
    }
}

void ModbusDevice_update_data_item_for_new_slave(u8 item) {
    if (item >= kSlaves && item < kInstances) applyRange(item);
}
