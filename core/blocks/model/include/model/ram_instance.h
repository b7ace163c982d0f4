#pragma once
// The instance of a block whose RAM area an entry point was given: AvailAlt and Effects get the
// areas and the writer, not the instance number.
#include "base/types.h"

constexpr u8 kNoInstance = 0xFF;
// The instance whose RAM area begins at ram; kNoInstance when it is none of the class's.
u8 exe_instance_of_ram(u8 class_id, const u8* ram);
