// Which block instances are shown: the instance counts, then the instrument's Vis bytes, each of
// which holds one bit per instance of a class for eight instances.
#include <iterator>

#include "blockgen/qv_instrument.h"
#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "model/instances.h"
#include "param/param_access.h"

namespace {

// Sixteen classes, both ends included: one for each module slot 0 to 15.
constexpr u8 kFirstIoModuleClass = 0x8E;
constexpr u8 kLastIoModuleClass = 0x9D;
constexpr u8 kInstancesPerVisByte = 8;

struct VisEntry {
    CISP vis;  // the Vis parameter (instrument instance 0)
    u8 class_id;
};
// Searched in this order.
constexpr VisEntry xref_tab[] = {
    {qv_instrument_param::S6_Vis1, 0xEB}, {qv_instrument_param::S6_Vis3, 0xE7}, {qv_instrument_param::S6_Vis2, 0xE6},
    {qv_instrument_param::S6_Vis4, 0xEA}, {qv_instrument_param::S6_Vis5, 0xEE},
};

// A null entry means that no Vis byte covers the instance; bit is then 0 and says nothing.
struct Found {
    const VisEntry* entry = nullptr;
    u8 bit = 0;
};

// The key holds the class in its high byte and the instance in its low byte: 0xE703 gives S6_Vis3,
// bit 3. A class with more than eight instances would need further rows, each taking the next
// eight. Instance 9 of 0xE7 becomes 1 after its single row, finds no second one and gets an empty
// result.
Found find_vis(u16 block_key) {
    const u8 cls = static_cast<u8>(block_key >> 8);
    u8 instance = static_cast<u8>(block_key);
    for (const VisEntry& e : xref_tab) {
        if (e.class_id != cls) continue;
        if (instance < kInstancesPerVisByte) return {&e, instance};
        instance = static_cast<u8>(instance - kInstancesPerVisByte);
    }
    return {};
}

u8 instance_count(u8 cls) {
    const InstrumentHooks& hooks = instrument_hooks();
    if (cls >= kFirstIoModuleClass && cls <= kLastIoModuleClass && hooks.io_module_instances != nullptr) {
        return hooks.io_module_instances(cls);
    }
    return GetMaxInstances(cls);
}

}  // namespace

// An instance beyond the count is hidden whatever its Vis bit says, and one without a Vis byte is
// shown. A Vis byte of 0x05 shows instances 0 and 2.
u8 Block_Is_Visible(u16 block_key) {
    if (static_cast<u8>(block_key) >= instance_count(static_cast<u8>(block_key >> 8))) return 0;
    const Found f = find_vis(block_key);
    if (f.entry == nullptr) return 1;
    const u8* vis = PA_Get_Value_Pointer(f.entry->vis);
    return vis != nullptr && ((*vis >> f.bit) & 1u) != 0 ? 1 : 0;
}

CISP Get_Instance_Visibility_Param(u16 block_key) {
    const Found f = find_vis(block_key);
    return f.entry != nullptr ? f.entry->vis : CISP_NONE;
}

// 0 stands for bit 0 and also for no Vis byte; Get_Instance_Visibility_Param tells the two apart.
u8 Get_Instance_Enable_Bit_No(u16 block_key) { return find_vis(block_key).bit; }
