#pragma once
// Bus clock of the board, decoded from the reset configuration.
#include <cstdint>

std::uint32_t sysClkFreqGet();
