#pragma once
// Parameters that may be written in operation although they live in the EEPROM area.
#include "model/cisp.h"

// The instance field is ignored.
bool is_safe_parameter(CISP cisp);
