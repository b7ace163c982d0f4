// Metabytes, checksum and field encodings of the .uhh format.
#include <cmath>

#include "base/be.h"
#include "history/uhh_stream.h"
#include "uhh_framing.h"

namespace history {
namespace {

// Field bytes of 0xFE and 0xFF are never written as they are, so a bare 0xFF can only open a
// sample record, and a reader that meets one inside a record knows the record is broken.
constexpr u8 kSampleId = 0xFF;
constexpr int kMaxTickGroups = 8;
// Five groups of seven bits carry 35 bits, three more than a u32 holds, so the reader must also
// check the value; eight groups carry 56 bits, which fit a u64 with room to spare.
constexpr int kMaxFlexGroups = 5;
constexpr std::size_t kMaxTextUnits = 0xFFFF;

}  // namespace

bool uhhRecordIdValid(u16 id) {
    return (id >= UHH_REC_FILE_HDR && id <= UHH_REC_PT_HDR + 3) ||
           (id >= UHH_REC_INTERVAL_INC && id <= UHH_REC_MESSAGE_REF) || id == UHH_REC_SAMPLE;
}

void UhhEncoder::begin(u16 id) {
    sum_ = 0;
    // Other identifiers are an escape and the low part of the id: 256 + 5 goes out as kEscape, 5.
    // The sum restarts here, so each record's checksum covers its own identifier and fields alone.
    if (id == UHH_REC_SAMPLE) {
        raw(kSampleId);
    } else {
        raw(kEscape);
        raw(static_cast<u8>(id - 256));
    }
}

void UhhEncoder::end() {
    // The sum is taken modulo 256 before the checksum is written. A result of 0xFF goes out as
    // kEscape, 0xFD, the same form a field byte takes.
    const u8 check = static_cast<u8>(kChecksumSeed + sum_);
    // The checksum's own escape is not part of any sum.
    if (check >= 0xFE) {
        out_.push_back(kEscape);
        out_.push_back(static_cast<u8>(check - 2));
    } else {
        out_.push_back(check);
    }
}

void UhhEncoder::byte(u8 v) {
    // Escaped field bytes put only 0xFC or 0xFD after the escape, while identifiers use values
    // below 0xFC there. This split lets the reader tell a field from the start of a record.
    if (v >= 0xFE) {
        raw(kEscape);
        raw(static_cast<u8>(v - 2));
    } else {
        raw(v);
    }
}

void UhhEncoder::u16be(u16 v) {
    u8 image[2];
    store_be(image, v);
    leadingBytes(image, 2);
}

void UhhEncoder::sint32(i32 v) {
    u8 image[4];
    store_be(image, v);
    leadingBytes(image, 4);
}

void UhhEncoder::flexInt(u32 v) {
    // Low seven bits go first and a set high bit means more follow: 300 becomes 0xAC, 0x02. Zero
    // still takes one byte.
    while (v >= 0x80) {
        byte(static_cast<u8>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    byte(static_cast<u8>(v));
}

void UhhEncoder::ticks(f64 t) {
    constexpr u64 kLimit = u64{1} << (7 * kMaxTickGroups);
    // Rounds half up. The range is checked before the cast, because converting an f64 outside the
    // u64 range is undefined; negative values and NaN fail both comparisons and are written as 0.
    // The clamp to 2^56 - 1 keeps the number within the eight groups the reader accepts.
    const f64 r = std::floor(t + 0.5);
    u64 v = 0;
    if (r >= static_cast<f64>(kLimit)) {
        v = kLimit - 1;  // beyond any clock the instrument can hold
    } else if (r > 0) {
        v = static_cast<u64>(r);
    }
    while (v >= 0x80) {
        byte(static_cast<u8>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    byte(static_cast<u8>(v));
}

void UhhEncoder::float32(f32 v) {
    u8 image[4];
    store_be(image, v);
    leadingBytes(image, 4);
}

void UhhEncoder::float64(f64 v) {
    u8 image[8];
    store_be(image, v);
    leadingBytes(image, 8);
}

void UhhEncoder::leadingBytes(const u8* image, u8 n) {
    for (u8 i = 0; i < n; ++i) byte(image[i]);
}

void UhhEncoder::text(std::u16string_view s) {
    // The zero unit is the only end mark, so a zero inside the string would make the reader stop
    // there and take the rest as the next field.
    for (char16_t c : s) u16be(static_cast<u16>(c));
    u16be(0);
}

void UhhEncoder::text8(std::string_view s) {
    // The cast to u8 keeps a character above 0x7F from being sign-extended: 0xE9 becomes the unit
    // 0x00E9, not 0xFFE9.
    for (char c : s) u16be(static_cast<u8>(c));
    u16be(0);
}

void UhhEncoder::bytes(std::span<const u8> b) {
    for (u8 v : b) byte(v);
}

HistError UhhReader::begin(u16* id) {
    sum_ = 0;
    // An earlier failure is reported again instead of reading on from a position that means
    // nothing. The position moves only once the identifier has been accepted.
    if (status_ != HistError::Ok) return status_;
    if (atEnd()) return HistError::End;
    const u8 first = data_[pos_];
    if (first == kSampleId) {
        ++pos_;
        sum_ = first;
        *id = UHH_REC_SAMPLE;
        return HistError::Ok;
    }
    if (first != kEscape) return failed(HistError::BadRecord);
    if (pos_ + 1 >= data_.size()) return failed(HistError::Truncated);
    const u8 second = data_[pos_ + 1];
    if (second >= 0xFE) return failed(HistError::BadEscape);
    const u16 value = static_cast<u16>(256 + second);
    // 0xFC and 0xFD after an escape are field bytes, so they cannot open a record even though 256
    // plus them is a number.
    if (second >= 0xFC || !uhhRecordIdValid(value)) return failed(HistError::BadRecord);
    pos_ += 2;
    sum_ = static_cast<u8>(first + second);
    *id = value;
    return HistError::Ok;
}

HistError UhhReader::end() {
    // The expected value is taken before data() runs, because data() adds the checksum's own bytes
    // to the sum.
    const u8 expected = static_cast<u8>(kChecksumSeed + sum_);
    u8 check = 0;
    if (!data(&check)) return status_;
    if (check != expected) return failed(HistError::BadChecksum);
    return HistError::Ok;
}

bool UhhReader::data(u8* v) {
    // Every field is read through here, so escapes, end of input and the sum are handled in one
    // place. The sum takes the bytes as stored, both of an escaped pair, to match the encoder.
    if (status_ != HistError::Ok) return false;
    if (atEnd()) return fail(HistError::Truncated);
    const u8 b = data_[pos_];
    if (b < kEscape) {
        ++pos_;
        sum_ = static_cast<u8>(sum_ + b);
        *v = b;
        return true;
    }
    if (b == kSampleId) return fail(HistError::BadRecord);
    if (pos_ + 1 >= data_.size()) return fail(HistError::Truncated);
    const u8 next = data_[pos_ + 1];
    if (next >= 0xFE) return fail(HistError::BadEscape);
    if (next < 0xFC) return fail(HistError::BadRecord);  // an identifier where a field was due
    pos_ += 2;
    sum_ = static_cast<u8>(sum_ + b + next);
    *v = static_cast<u8>(next + 2);
    return true;
}

bool UhhReader::byte(u8* v) { return data(v); }

bool UhhReader::u16be(u16* v) {
    u8 image[2];
    if (!leadingBytes(image, 2)) return false;
    *v = load_be<u16>(image);
    return true;
}

bool UhhReader::sint32(i32* v) {
    u8 image[4];
    if (!leadingBytes(image, 4)) return false;
    *v = load_be<i32>(image);
    return true;
}

bool UhhReader::flexInt(u32* v) {
    u64 value = 0;
    for (int group = 0; group < kMaxFlexGroups; ++group) {
        u8 b = 0;
        if (!data(&b)) return false;
        value |= static_cast<u64>(b & 0x7F) << (7 * group);
        if ((b & 0x80) == 0) {
            // A fifth group of 0x10 would set bit 32, so the value is gathered in 64 bits and
            // refused here rather than cut to 32.
            if (value > 0xFFFFFFFFu) return fail(HistError::BadRecord);
            *v = static_cast<u32>(value);
            return true;
        }
    }
    return fail(HistError::BadRecord);
}

bool UhhReader::ticks(f64* v) {
    u64 value = 0;
    for (int group = 0; group < kMaxTickGroups; ++group) {
        u8 b = 0;
        if (!data(&b)) return false;
        value |= static_cast<u64>(b & 0x7F) << (7 * group);
        if ((b & 0x80) == 0) {
            *v = static_cast<f64>(value);
            return true;
        }
    }
    // The eighth group still had its high bit set; the encoder never writes a ninth.
    return fail(HistError::BadRecord);
}

bool UhhReader::float32(f32* v) {
    u8 image[4];
    if (!leadingBytes(image, 4)) return false;
    *v = load_be<f32>(image);
    return true;
}

bool UhhReader::float64(f64* v) {
    u8 image[8];
    if (!leadingBytes(image, 8)) return false;
    *v = load_be<f64>(image);
    return true;
}

bool UhhReader::leadingBytes(u8* image, u8 n) {
    // The callers convert the image only after every byte has arrived, so their output stays
    // untouched on failure.
    for (u8 i = 0; i < n; ++i) {
        if (!data(&image[i])) return false;
    }
    return true;
}

bool UhhReader::text(std::u16string* s) {
    s->clear();
    for (;;) {
        u16 unit = 0;
        if (!u16be(&unit)) return false;
        if (unit == 0) return true;
        // The end mark is tested first, so a text of exactly 65535 units passes and one more unit
        // fails.
        if (s->size() >= kMaxTextUnits) return fail(HistError::BadRecord);
        s->push_back(static_cast<char16_t>(unit));
    }
}

bool UhhReader::bytes(std::vector<u8>* out, std::size_t n) {
    out->clear();
    // The vector grows with the bytes really read, so an oversized n runs into the end of the data
    // instead of reserving memory up front. On failure it holds the bytes read so far.
    for (std::size_t i = 0; i < n; ++i) {
        u8 b = 0;
        if (!data(&b)) return false;
        out->push_back(b);
    }
    return true;
}

}  // namespace history
