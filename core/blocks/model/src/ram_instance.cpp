/*
 * Recovers an instance number from a RAM pointer by its distance from instance 0.
 */
#include "model/ram_instance.h"

#include <cstddef>

#include "model/instances.h"

u8 exe_instance_of_ram(u8 class_id, const u8* ram) {
    const u8* first = exe_get_RAM_data(make_block_key(class_id, 0));
    const ClassInfo* info = class_info(class_id);
    if (first == nullptr || ram < first || info->ram_bytes == 0) return kNoInstance;
    const std::size_t offset = static_cast<std::size_t>(ram - first);
    // With 40 bytes per instance, offset 80 is instance 2 and offset 81 is none.
    if (offset % info->ram_bytes != 0 || offset / info->ram_bytes >= GetMaxInstances(class_id)) return kNoInstance;
    return static_cast<u8>(offset / info->ram_bytes);
}
