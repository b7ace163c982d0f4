#pragma once
// Between the flash driver's files.
#include "kernel/kernel.h"

namespace board::nor {
// The semaphore the processor tick gives 1024 times a second (null before registration).
SEM_ID writeTimeoutSem();
}  // namespace board::nor
