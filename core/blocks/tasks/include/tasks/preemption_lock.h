#pragma once
// The kernel's preemption lock for a scope, where the block tasks have always found it.
#include "kernel/preemption_lock.h"
