#pragma once
// The addresses of every text parameter of the instrument (instance 0), ended by CISP_NONE.
#include "model/cisp.h"

extern const CISP qv_instrument_string_params[];
