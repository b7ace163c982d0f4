// The field encodings of the history request protocol.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/be.h"
#include "history/uhh_msg.h"

namespace history {
namespace {

// Writes and reads the protocol's big-endian fields; a reader that meets a length larger than the
// remaining data clears ok_ and returns an empty value.
constexpr f64 kTwo24 = 16777216.0;
constexpr f64 kMaxHigh = 2147483647.0;

}  // namespace

void uhhStoreI56(u8* p, f64 x) {
    // NaN has its own pattern, since converting it to an integer is undefined.
    if (std::isnan(x)) {
        store_be<u32>(p, 0x80000000u);
        uhhStoreU24(p + 4, 0);
        return;
    }
    x = std::trunc(x);
    // Beyond what seven bytes hold the high part saturates rather than converting out of range.
    const f64 high = std::clamp(std::trunc(x / kTwo24), -kMaxHigh - 1, kMaxHigh);
    // For 16777221 the high part is 1 and the low part 5. When the high part has saturated, the
    // cap keeps the low part within three bytes.
    const f64 low = std::min(std::fabs(x - high * kTwo24), kTwo24 - 1);
    store_be<i32>(p, static_cast<i32>(high));
    uhhStoreU24(p + 4, static_cast<u32>(low));
}

void UhhFieldWriter::string(const std::u16string& s) {
    u16v(static_cast<u16>(s.size()));
    for (std::size_t i = 0; i < s.size() && i < 0xFFFF; ++i) u16v(s[i]);
}

void UhhFieldWriter::bytes(const std::vector<u8>& b) {
    i32v(static_cast<i32>(b.size()));
    out_->insert(out_->end(), b.begin(), b.end());
}

const u8* UhhFieldReader::zeros() {
    static const u8 none[8] = {};
    return none;
}

std::u16string UhhFieldReader::string() {
    const u16 n = u16v();
    // Checked before allocating, so a false count cannot cause a large allocation.
    if (static_cast<std::size_t>(n) * 2 > left()) {
        ok_ = false;
        return {};
    }
    std::u16string s(n, u'\0');
    for (auto& c : s) c = static_cast<char16_t>(u16v());
    return s;
}

std::vector<u8> UhhFieldReader::bytes() {
    const i32 n = i32v();
    // The sign is tested first, as a negative count would become huge as size_t.
    if (n < 0 || static_cast<std::size_t>(n) > left()) {
        ok_ = false;
        return {};
    }
    const u8* at = take(static_cast<std::size_t>(n));
    return {at, at + n};
}

}  // namespace history
