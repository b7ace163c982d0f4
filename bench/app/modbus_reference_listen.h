/* What both reference servers begin with: every holding register, holding its own address, and a
 * listening socket on a free loopback port, whose number is printed for the benchmark to read. */
#pragma once
#include <modbus.h>

/* The listening socket (-1 on failure); *ctx and *map are set. */
int modbus_reference_listen(modbus_t** ctx, modbus_mapping_t** map);
