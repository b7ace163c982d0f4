/*
 * Answers fixed register numbers from constants, three values under both a low and a high number;
 * an unlisted register returns false, leaving *value untouched.
 */
#include "slave/identity.h"

bool mbslave::identity_value(u16 reg, u16* value) {
    switch (reg) {
        case 107:
        case 65522: *value = mbid::kVersionCode; return true;
        case 121:
        case 65520: *value = mbid::kCompanyCode; return true;
        case 122:
        case 65521: *value = mbid::kTypeCode; return true;
        case 65523: *value = 0xFFFF; return true;
        case 65524: *value = mbid::kExtraCode; return true;
        default: return false;
    }
}
