#pragma once
// Two adapters with one set of calls, so that each record's field list is written once and serves
// both its encoding and its decoding: the order of the fields can never differ between the two.
#include <algorithm>
#include <string>
#include <vector>

#include "base/be.h"
#include "history/uhh_records.h"

namespace history {

inline constexpr std::size_t kMaxBatchFields = 255;

// Encodes the fields of a record already begun. Every call succeeds.
class UhhRecordFieldWriter {
public:
    template <class T>
    using Record = const T;

    explicit UhhRecordFieldWriter(UhhEncoder& e) : e_(e) {}

    bool byte(const u8* v) { return done(&UhhEncoder::byte, *v); }
    bool u16be(const u16* v) { return done(&UhhEncoder::u16be, *v); }
    bool sint32(const i32* v) { return done(&UhhEncoder::sint32, *v); }
    bool flexInt(const u32* v) { return done(&UhhEncoder::flexInt, *v); }
    bool ticks(const f64* v) { return done(&UhhEncoder::ticks, *v); }
    bool float32(const f32* v) { return done(&UhhEncoder::float32, *v); }
    bool float64(const f64* v) { return done(&UhhEncoder::float64, *v); }
    bool text(const std::u16string* s) { return done(&UhhEncoder::text, std::u16string_view(*s)); }
    bool leadingBytes(const u8* image, u8 n) {
        e_.leadingBytes(image, n);
        return true;
    }

    bool magic(const u8 (&expected)[4]) { return leadingBytes(expected, 4); }
    bool u24be(const u32* v) {
        u8 image[4];
        store_be(image, *v);
        return leadingBytes(image + 1, 3);  // the low three bytes
    }
    bool storage(const UhhStorage* s) { return done(&UhhEncoder::byte, s->byte()); }
    bool sizedBytes(const std::vector<u8>* b) {
        e_.flexInt(static_cast<u32>(b->size()));
        e_.bytes(*b);
        return true;
    }
    // The count of a list, as a u16 or as one byte.
    bool count16(const std::vector<u8>* list) { return done(&UhhEncoder::u16be, static_cast<u16>(list->size())); }
    bool count8(const std::vector<u8>* list) { return done(&UhhEncoder::byte, static_cast<u8>(list->size())); }
    // Items of `bits` bits each, packed from the low end of each byte.
    bool packed(const std::vector<u8>* list, unsigned bits) {
        const unsigned perByte = 8 / bits;
        const u8 mask = static_cast<u8>((1u << bits) - 1);
        for (std::size_t i = 0; i < list->size(); i += perByte) {
            u8 b = 0;
            for (std::size_t j = 0; j < perByte && i + j < list->size(); ++j)
                b |= static_cast<u8>(((*list)[i + j] & mask) << (bits * j));
            e_.byte(b);
        }
        return true;
    }
    // Names then values; a missing value is written empty.
    bool batchFields(const UhhBatchFields* f) {
        e_.flexInt(static_cast<u32>(f->names.size()));
        for (const auto& n : f->names) e_.text(n);
        for (std::size_t i = 0; i < f->names.size(); ++i) e_.text(i < f->values.size() ? f->values[i] : u"");
        return true;
    }

private:
    template <class V>
    bool done(void (UhhEncoder::*put)(V), V v) {
        (e_.*put)(v);
        return true;
    }

    UhhEncoder& e_;
};

// Decodes the fields of a record begun; false once the data ran out or broke.
class UhhRecordFieldReader {
public:
    template <class T>
    using Record = T;

    explicit UhhRecordFieldReader(UhhReader& r) : r_(r) {}

    bool byte(u8* v) { return r_.byte(v); }
    bool u16be(u16* v) { return r_.u16be(v); }
    bool sint32(i32* v) { return r_.sint32(v); }
    bool flexInt(u32* v) { return r_.flexInt(v); }
    bool ticks(f64* v) { return r_.ticks(v); }
    bool float32(f32* v) { return r_.float32(v); }
    bool float64(f64* v) { return r_.float64(v); }
    bool text(std::u16string* s) { return r_.text(s); }
    bool leadingBytes(u8* image, u8 n) { return r_.leadingBytes(image, n); }

    bool magic(const u8 (&expected)[4]) {
        u8 got[4];
        return r_.leadingBytes(got, 4) && std::equal(got, got + 4, expected);
    }
    bool u24be(u32* v) {
        u8 image[4] = {0, 0, 0, 0};
        if (!r_.leadingBytes(image + 1, 3)) return false;
        *v = load_be<u32>(image);
        return true;
    }
    bool storage(UhhStorage* s) {
        u8 b = 0;
        if (!r_.byte(&b)) return false;
        *s = UhhStorage::from(b);
        return true;
    }
    bool sizedBytes(std::vector<u8>* b) {
        u32 length = 0;
        return r_.flexInt(&length) && r_.bytes(b, length);
    }
    bool count16(std::vector<u8>* list) {
        u16 n = 0;
        if (!r_.u16be(&n)) return false;
        list->assign(n, 0);
        return true;
    }
    bool count8(std::vector<u8>* list) {
        u8 n = 0;
        if (!r_.byte(&n)) return false;
        list->assign(n, 0);
        return true;
    }
    bool packed(std::vector<u8>* list, unsigned bits) {
        const unsigned perByte = 8 / bits;
        const u8 mask = static_cast<u8>((1u << bits) - 1);
        for (std::size_t i = 0; i < list->size(); i += perByte) {
            u8 b = 0;
            if (!r_.byte(&b)) return false;
            for (std::size_t j = 0; j < perByte && i + j < list->size(); ++j)
                (*list)[i + j] = static_cast<u8>(b >> (bits * j) & mask);
        }
        return true;
    }
    bool batchFields(UhhBatchFields* f) {
        u32 count = 0;
        if (!r_.flexInt(&count) || count > kMaxBatchFields) return false;
        f->names.assign(count, {});
        f->values.assign(count, {});
        auto readTexts = [this](std::vector<std::u16string>& texts) {
            return std::all_of(texts.begin(), texts.end(), [this](std::u16string& t) { return r_.text(&t); });
        };
        return readTexts(f->names) && readTexts(f->values);
    }

private:
    UhhReader& r_;
};

}  // namespace history
