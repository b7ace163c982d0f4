// Appending to a 16-bit text within the destination's capacity.
#include "strings/unicode.h"
#include "text_unit.h"

namespace {

// Writes units after the current end of a text without passing its capacity; the text is
// terminated after every unit, so it is whole whatever is cut. A destination without a terminator
// inside its capacity is full: it is left as it is (closing it would cost its last character).
class Appender {
public:
    Appender(char16be* dst, std::size_t cap) : dst_(dst), cap_(cap) {
        while (end_ < cap_ && dst_[end_].get() != 0) ++end_;
    }

    // Room for n more units and the terminator.
    bool fits(std::size_t n) const { return end_ < cap_ && end_ + n < cap_; }

    void put(u16 c) {
        if (!fits(1)) return;
        dst_[end_++] = c;
        dst_[end_] = 0;
    }

    template <typename Char>
    void putText(const Char* src) {
        if (src == nullptr) return;
        for (std::size_t i = 0; unitOf(src[i]) != 0 && fits(1); ++i) put(unitOf(src[i]));
    }

private:
    char16be* dst_;
    std::size_t cap_;
    std::size_t end_ = 0;
};

template <typename Char>
char16be* concat(char16be* dst, std::size_t dstCap, const Char* src, u16 separator) {
    if (dst == nullptr || dstCap == 0) return dst;
    Appender out(dst, dstCap);
    if (separator != 0) {
        // A separator goes in only with room for the text's first unit after it, so it is never
        // left trailing; without that room nothing is joined (the text is not glued on either).
        const bool textFollows = src != nullptr && unitOf(src[0]) != 0;
        if (textFollows && !out.fits(2)) return dst;
        out.put(separator);
    }
    out.putText(src);
    return dst;
}

template <typename Char>
u16 separatorOf(const Char* sep) {
    return sep == nullptr ? 0 : unitOf(*sep);
}

}  // namespace

char16be* unicode_concatFromAscii(char16be* dst, std::size_t dstCap, const char* src, u8 space) {
    return concat(dst, dstCap, src, space != 0 ? u16{' '} : u16{0});
}

char16be* unicode_concatFromUnicode(char16be* dst, std::size_t dstCap, const char16be* src, u8 space) {
    return concat(dst, dstCap, src, space != 0 ? u16{' '} : u16{0});
}

char16be* unicode_concatFromUnicodeWithSep(char16be* dst, std::size_t dstCap, const char16be* src,
                                           const char16be* sep) {
    return concat(dst, dstCap, src, separatorOf(sep));
}

char16be* unicode_concatFromAsciiWithSep(char16be* dst, std::size_t dstCap, const char* src, const char* sep) {
    return concat(dst, dstCap, src, separatorOf(sep));
}
