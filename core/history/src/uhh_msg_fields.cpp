// The field encodings of the history request protocol.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/be.h"
#include "history/uhh_msg.h"

namespace history {
namespace {

constexpr f64 kTwo24 = 16777216.0;
constexpr f64 kMaxHigh = 2147483647.0;

}  // namespace

u32 uhhLoadU24(const u8* p) { return (static_cast<u32>(p[0]) << 16) | (static_cast<u32>(p[1]) << 8) | p[2]; }

void uhhStoreU24(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 16);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v);
}

void uhhStoreI56(u8* p, f64 x) {
    if (std::isnan(x)) {
        store_be<u32>(p, 0x80000000u);
        uhhStoreU24(p + 4, 0);
        return;
    }
    x = std::trunc(x);
    // Beyond what seven bytes hold the high part saturates rather than converting out of range.
    const f64 high = std::clamp(std::trunc(x / kTwo24), -kMaxHigh - 1, kMaxHigh);
    const f64 low = std::min(std::fabs(x - high * kTwo24), kTwo24 - 1);
    store_be<i32>(p, static_cast<i32>(high));
    uhhStoreU24(p + 4, static_cast<u32>(low));
}

f64 uhhLoadI56(const u8* p) {
    const f64 high = load_be<i32>(p);
    const f64 low = uhhLoadU24(p + 4);
    return high < 0 ? high * kTwo24 - low : high * kTwo24 + low;
}

void UhhFieldWriter::u16v(u16 v) {
    out_->push_back(static_cast<u8>(v >> 8));
    out_->push_back(static_cast<u8>(v));
}

void UhhFieldWriter::u24v(u32 v) {
    u8 b[3];
    uhhStoreU24(b, v);
    out_->insert(out_->end(), b, b + 3);
}

void UhhFieldWriter::i32v(i32 v) {
    u8 b[4];
    store_be<i32>(b, v);
    out_->insert(out_->end(), b, b + 4);
}

void UhhFieldWriter::i56(f64 v) {
    u8 b[7];
    uhhStoreI56(b, v);
    out_->insert(out_->end(), b, b + 7);
}

void UhhFieldWriter::f32v(f32 v) {
    u8 b[4];
    store_be<f32>(b, v);
    out_->insert(out_->end(), b, b + 4);
}

void UhhFieldWriter::d64(f64 v) {
    u8 b[8];
    store_be<f64>(b, v);
    out_->insert(out_->end(), b, b + 8);
}

void UhhFieldWriter::string(const std::u16string& s) {
    u16v(static_cast<u16>(s.size()));
    for (std::size_t i = 0; i < s.size() && i < 0xFFFF; ++i) u16v(s[i]);
}

void UhhFieldWriter::bytes(const std::vector<u8>& b) {
    i32v(static_cast<i32>(b.size()));
    out_->insert(out_->end(), b.begin(), b.end());
}

const u8* UhhFieldReader::take(std::size_t k) {
    static const u8 zeros[8] = {};
    if (!ok_ || k > n_ - pos_) {
        ok_ = false;
        return zeros;
    }
    const u8* at = p_ + pos_;
    pos_ += k;
    return at;
}

u8 UhhFieldReader::u8v() { return *take(1); }
u16 UhhFieldReader::u16v() { return load_be<u16>(take(2)); }
u32 UhhFieldReader::u24v() { return uhhLoadU24(take(3)); }
i32 UhhFieldReader::i32v() { return load_be<i32>(take(4)); }
f64 UhhFieldReader::i56() { return uhhLoadI56(take(7)); }
f32 UhhFieldReader::f32v() { return load_be<f32>(take(4)); }
f64 UhhFieldReader::d64() { return load_be<f64>(take(8)); }

std::u16string UhhFieldReader::string() {
    const u16 n = u16v();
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
    if (n < 0 || static_cast<std::size_t>(n) > left()) {
        ok_ = false;
        return {};
    }
    const u8* at = take(static_cast<std::size_t>(n));
    return {at, at + n};
}

}  // namespace history
