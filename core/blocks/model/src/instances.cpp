/*
 * Maps class ids, block keys and parameter addresses to descriptors and data areas, and runs the
 * cold start. Class lookups go through class_index, which turns an external id into a position in
 * cl; an instance's area is then the class area plus the size per instance times the instance
 * number. resolve_cisp fills a ResolvedParam, which resolve_reference needs to turn a reference
 * word into an address.
 */
#include "model/instances.h"

#include <algorithm>
#include <array>

#include "model/registry.h"
#include "model/resolve.h"

u8 Actual_FBlock_Mode = 0;

namespace {
ColdStartWiringFn g_cold_start_wiring = nullptr;
}

u8 class_index(u8 class_id) {
    const u8 index = class_translate[class_id];
    // CLASS_TRANSLATE_NONE (0xFF) fails the bound test, and an entry without a descriptor counts
    // as unknown, so callers may dereference cl[index].info after any other answer.
    return (index < CLASS_COUNT && cl[index].info != nullptr) ? index : CLASS_TRANSLATE_NONE;
}

const ClassInfo* class_info(u8 class_id) {
    const u8 index = class_index(class_id);
    return index == CLASS_TRANSLATE_NONE ? nullptr : cl[index].info;
}

u8 GetMaxInstances(u8 class_id) {
    const u8 index = class_index(class_id);
    return index == CLASS_TRANSLATE_NONE ? 0 : cl[index].max_instances;
}

u16 find_exec(BlockKey key) {
    // inst_tab is sorted by key, so each class is one run of nodes, usually instance 0 upwards.
    static const std::array<u16, 257> class_start = [] {
        // Built once, on the first call. The start of one class is the end of the class before it,
        // so the extra entry closes class 255, and a class without instances gets an empty run.
        std::array<u16, 257> start{};
        u16 node = 0;
        for (unsigned cls = 0; cls < 256; ++cls) {
            start[cls] = node;
            while (node < INSTANCE_COUNT && block_key_class(inst_tab[node]) == cls) ++node;
        }
        start[256] = node;
        return start;
    }();
    const u8 cls = block_key_class(key);
    const u16 begin = class_start[cls];
    const u16 end = class_start[cls + 1u];
    // In a run without gaps the instance number is the distance from its start: if the run begins
    // at node 100, instance 3 is node 103. The sum must stay below the run's end or it would land
    // in another class. A run with gaps falls back to the binary search.
    const u32 direct = static_cast<u32>(begin) + block_key_instance(key);
    if (direct < end && inst_tab[direct] == key) return static_cast<u16>(direct);
    const BlockKey* found = std::lower_bound(inst_tab + begin, inst_tab + end, key);
    return found != inst_tab + end && *found == key ? static_cast<u16>(found - inst_tab) : INSTANCE_NODE_NONE;
}

u8* exe_get_RAM_data(BlockKey key) {
    const u8 cls = block_key_class(key);
    const u8 inst = block_key_instance(key);
    // An unknown class has a maximum of 0, so this test rejects it too and info below cannot be
    // null.
    if (inst >= GetMaxInstances(cls)) return nullptr;
    const ClassInfo* info = class_info(cls);
    return info->ram == nullptr ? nullptr : info->ram + static_cast<std::size_t>(info->ram_bytes) * inst;
}

u8* exe_get_nv_data(BlockKey key) {
    const u8 cls = block_key_class(key);
    const u8 inst = block_key_instance(key);
    if (inst >= GetMaxInstances(cls)) return nullptr;
    const ClassInfo* info = class_info(cls);
    return info->nv == nullptr ? nullptr : info->nv + static_cast<std::size_t>(info->nv_bytes) * inst;
}

void set_cold_start_wiring_hook(ColdStartWiringFn fn) { g_cold_start_wiring = fn; }

void exe_cold_start() {
    for (u16 node = 0; node < INSTANCE_COUNT; ++node) {
        const BlockKey key = inst_tab[node];
        const ClassInfo* info = class_info(block_key_class(key));
        if (info == nullptr || info->cold_start == nullptr) continue;
        info->cold_start(0, exe_get_RAM_data(key), exe_get_nv_data(key), block_key_instance(key));
    }
    if (g_cold_start_wiring != nullptr) g_cold_start_wiring();
}

bool resolve_cisp(CISP cisp, ResolvedParam* out) {
    const u8 cls = cisp_class(cisp);
    const u8 index = class_index(cls);
    if (index == CLASS_TRANSLATE_NONE) return false;
    const ClassInfo* info = cl[index].info;
    const u8 inst = cisp_instance(cisp);
    const u8 sub = cisp_subclass(cisp);
    const u8 par = cisp_parameter(cisp);
    if (inst >= cl[index].max_instances || sub >= info->subclass_count || info->subclasses == nullptr) return false;
    const SubClassDescriptor& sc = info->subclasses[sub];
    if (sc.parameters == nullptr || par >= sc.count) return false;
    out->info = info;
    out->desc = &sc.parameters[par];
    out->class_id = cls;
    out->instance = inst;
    out->ram = info->ram + static_cast<std::size_t>(info->ram_bytes) * inst;
    out->nv = info->nv + static_cast<std::size_t>(info->nv_bytes) * inst;
    return true;
}

// Only the first byte is checked against the area; a caller handling a wider value must check the
// rest itself, as store_default does.
const u8* resolve_reference(const ResolvedParam& p, u16 ref) {
    const u16 offset = ref_offset(ref);
    switch (ref_kind(ref)) {
        case RefKind::Ram: return offset < p.info->ram_bytes ? p.ram + offset : nullptr;
        case RefKind::Nv: return offset < p.info->nv_bytes ? p.nv + offset : nullptr;
        case RefKind::ClassRom:
            return (p.info->rom_values != nullptr && offset < p.info->rom_values_bytes) ? p.info->rom_values + offset
                                                                                        : nullptr;
        case RefKind::GlobalRom: return offset < g_ROM_values_bytes ? g_ROM_values + offset : nullptr;
    }
    return nullptr;
}
