#pragma once
// The I/O test commands' argument checks: a module number must name a slot of the backplane and a
// point a point of its kind, before either is cut to the 8 bits the function interface takes. A
// refusal prints its line; the command then answers -1.
#include "base/types.h"

namespace io_test {

bool moduleOk(long module);
bool pointOk(long module, long point, u32 pointsOfKind);

}  // namespace io_test
