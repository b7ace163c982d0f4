#pragma once
// The process byte and factory access-code registers of the Modbus register map.
#include "base/types.h"

// Copies the stored process byte (FRAM) into the instrument block.
void nvol_retrieve_process_byte();

u16 get_process_byte();
// Stores the value (low byte) with the write request set; the nvol task makes it durable.
int set_process_byte(u16 value);

u16 get_factpass();
// Hands the code to the instrument's check, only in configuration mode. 0 when handed over, 1 when
// refused (not in configuration mode).
int set_factpass(u8 high, u8 low);
