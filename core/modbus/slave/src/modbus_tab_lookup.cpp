/*
 * Finds the modbus_tab entry for a register by binary search, so the table must stay sorted by
 * ascending register. The index found leads to the parameter, which lockdown may withhold, and to
 * the register's distance from the entry's first one.
 */
#include <algorithm>

#include "access/security_services.h"
#include "param/param_access.h"
#include "slave/modbus_tab.h"

namespace {
constexpr u8 kClassUi = 0xC0;
constexpr u8 kClassInstrument = 0xE8;
constexpr u8 kSubSecurity = 3;
constexpr u8 kSubInfo = 4;
}  // namespace

u16 mbslave::text_length(CISP cisp) {
    if (PA_Get_Type(cisp) != PT_STRING) return 0;
    const u8* high = PA_Get_High_Limit(cisp);
    // A string's high limit points to its length, held in one byte, so at most 255.
    return high != nullptr ? *high : 0;
}

u16 mbslave::register_of(CISP cisp) {
    const u32 count = GetModbusTabSize();
    for (u32 i = 0; i < count; ++i) {
        if (modbus_tab[i].cisp == cisp) return modbus_tab[i].reg;
    }
    return mbreg::kNoRegister;
}

int locate_param_in_modbus_tab(u16 reg) {
    const u32 size = GetModbusTabSize();
    if (size == 0 || reg < modbus_tab[0].reg) return -1;
    const ModbusTabEntry& last = modbus_tab[size - 1];
    const u16 last_len = std::max<u16>(mbslave::text_length(last.cisp), 1);
    // A last entry at 1000 with a 10-character text ends at 1009; a non-text entry counts as one
    // register.
    if (static_cast<u32>(reg) > static_cast<u32>(last.reg) + last_len - 1) return -1;
    const ModbusTabEntry* end = modbus_tab + size;
    const ModbusTabEntry* it =
        std::upper_bound(modbus_tab, end, reg, [](u16 r, const ModbusTabEntry& e) { return r < e.reg; });
    if (it == modbus_tab) return -1;
    --it;  // greatest register not above reg
    if (it->reg == reg) return static_cast<int>(it - modbus_tab);
    // Up to kTextFirst only an exact match counts. Above it the register may lie inside a text, so
    // the nearest entry below is returned without checking that text's length.
    if (reg <= mbreg::kTextFirst) return -1;
    return static_cast<int>(it - modbus_tab);
}

CISP get_cisp_in_modbus_tab(int index) {
    if (index < 0 || static_cast<u32>(index) >= GetModbusTabSize()) return CISP_NONE;
    const CISP cisp = modbus_tab[index].cisp;
    return is_cisp_accessible(cisp) ? cisp : CISP_NONE;
}

u8 get_modbus_address_offset(u16 reg, int index) {
    if (index < 0 || static_cast<u32>(index) >= GetModbusTabSize()) return 0;
    return static_cast<u8>(reg - modbus_tab[index].reg);
}

bool is_cisp_accessible(CISP cisp) {
    if (!instrument_in_lockdown()) return true;
    const u8 cls = cisp_class(cisp);
    if (cls == kClassUi) return true;
    const u8 sub = cisp_subclass(cisp);
    return cls == kClassInstrument && (sub == kSubSecurity || sub == kSubInfo);
}
