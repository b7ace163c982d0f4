#pragma once
// A bounded 16-bit text that the audit texts are assembled in: appends past the end are cut, the
// text stays terminated.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

namespace audit {

class Text {
public:
    static constexpr std::size_t kCapacity = 512;

    Text& add(const char16be* s);
    Text& add(const char* s);
    Text& add(char c);
    const char16be* data() const { return buf_; }
    std::size_t size() const { return n_; }
    // Cuts the text to at most n characters.
    void cut(std::size_t n);

private:
    char16be buf_[kCapacity + 1]{};
    std::size_t n_ = 0;
};

// The text of a parameter's current value as the audit trail shows it: the path of the parameter
// an address names ("Unconfigured" for none), else the formatted value.
void value_text(CISP cisp, Text& out);

}  // namespace audit
