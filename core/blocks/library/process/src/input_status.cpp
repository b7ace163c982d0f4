/*
 * Folds the statuses of the wired inputs into one, stopping at the first real error. An input for
 * which get_parameter_value returns 0 is passed over, just like an unwired one.
 */
#include "process/input_status.h"

#include "param/param_access.h"
#include "param/value.h"
#include "wiring/wire_table.h"

namespace process {

u8 input_status(std::initializer_list<CISP> inputs) {
    u8 result = kStatusOk;
    for (const CISP input : inputs) {
        if (exe_get_source(input) == CISP_NONE) continue;
        ParamValue value;
        if (get_parameter_value(input, &value) == 0) continue;
        if (value.status == 0) continue;
        if (value.status == 5 || value.status == kStatusNoData) {
            result = kStatusNoData;
            continue;
        }
        return kStatusError;
    }
    return result;
}

}  // namespace process
