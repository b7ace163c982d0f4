#pragma once
// The user linearisation block's copy of an instance's points into the inputs' "User <n>" table.
#include "base/types.h"

// 1 when the table was refused (points not rising in both columns, a count outside 2..32 or no
// such instance); the table in use then keeps its content and is marked invalid.
u8 UserLin_copy_table(u8 instance, const u8* nv);
