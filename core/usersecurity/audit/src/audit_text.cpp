/*
 * Appends 16-bit and 8-bit text to a fixed buffer that is terminated again after each append, and
 * uses it to put a parameter's current value into words.
 */
#include "audit_text.h"

#include <iterator>

#include "blockgen/velk_strings.h"
#include "format/dictionary.h"
#include "format/param_text.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "param/param_access.h"

namespace audit {

// A null s adds nothing. The buffer has one unit beyond kCapacity, so the terminator fits even at
// 512 characters.
Text& Text::add(const char16be* s) {
    for (std::size_t k = 0; s != nullptr && s[k] != 0 && n_ < kCapacity; ++k) buf_[n_++] = s[k];
    buf_[n_] = 0;
    return *this;
}

Text& Text::add(const char* s) {
    for (std::size_t k = 0; s != nullptr && s[k] != 0 && n_ < kCapacity; ++k) {
        // Without the step through unsigned char, 0xE9 would widen to 0xFFE9 where char is signed.
        buf_[n_++] = static_cast<u16>(static_cast<unsigned char>(s[k]));
    }
    buf_[n_] = 0;
    return *this;
}

Text& Text::add(char c) {
    const char s[2] = {c, 0};
    return add(s);
}

void Text::cut(std::size_t n) {
    if (n < n_) {
        n_ = n;
        buf_[n_] = 0;
    }
}

void value_text(CISP cisp, Text& out) {
    // Leaves out as it was, so a fresh text stays empty.
    if (PA_InvalidParameter(cisp)) return;
    ParamValue value;
    if (get_parameter_value(cisp, &value) == PT_CISP) {
        const CISP source = static_cast<CISP>(value.i32v);
        if (source == CISP_NONE) {
            out.add(PA_Get_Dictionary_String(velk_strings_text::unconfigured));
            return;
        }
        char16be path[Text::kCapacity + 1];
        out.add(cisp_to_text(source, path, std::size(path)));
        return;
    }
    out.add(ui_format_param(cisp, value, nullptr, false));
}

}  // namespace audit
