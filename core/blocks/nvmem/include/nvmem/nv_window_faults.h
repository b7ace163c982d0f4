#pragma once
// Fault injection for the non-volatile window, as the simulated memories offer it: power-loss and
// read-back tests install a filter that decides what each byte write really stores.
#include "base/types.h"

// Answers the byte that ends up in the cell when value is written at window offset.
using NvWriteFilter = u8 (*)(u32 offset, u8 value);

// Installs a filter (NULL restores plain writes).
void nv_window_set_write_filter(NvWriteFilter filter);
