// Byte-level vectors of the .uhh format: field encodings, escapes in every field type and in the
// checksum, and how the reader treats damage.
#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "history/uhh_file_codec.h"

using namespace history;

namespace {

using Bytes = std::vector<u8>;

// One field written on its own, with the exact bytes it must produce. No record is opened around
// it, so expected holds neither an identifier nor a checksum.
struct FieldCase {
    const char* name;
    std::function<void(UhhEncoder&)> write;
    Bytes expected;
};

// The encoder appends straight to the vector it was given, so the bytes can be read as soon as
// write returns, with no closing call.
Bytes fieldBytes(const std::function<void(UhhEncoder&)>& write) {
    Bytes out;
    UhhEncoder e(out);
    write(e);
    return out;
}

// Inside a field, 0xFE and 0xFF never appear bare: each is written as 0xFE followed by the byte
// less 2, so 254 becomes FE FC and 255 becomes FE FD. 253 needs no escape. The rule works on
// encoded bytes, so it also applies within multi-byte numbers and text units.
TEST(UhhStream, FieldEncodingsAndEscapes) {
    // flexInt writes seven bits per byte, lowest group first, with the top bit set while more
    // follow: 300 is 44 + 2 * 128, giving AC 02. 126 + 128 * 3 has a low group of 126, which
    // becomes 0xFE with the top bit and is escaped. ticks uses the same form after rounding, so
    // 127.4 gives 127 and 127.5 gives 128. Negative ticks become 0 and huge ones stop at eight
    // full groups, 2^56 - 1.
    const FieldCase cases[] = {
        {"flex 0", [](UhhEncoder& e) { e.flexInt(0); }, {0x00}},
        {"flex 127", [](UhhEncoder& e) { e.flexInt(127); }, {0x7F}},
        {"flex 128", [](UhhEncoder& e) { e.flexInt(128); }, {0x80, 0x01}},
        {"flex 300", [](UhhEncoder& e) { e.flexInt(300); }, {0xAC, 0x02}},
        {"flex max",
         [](UhhEncoder& e) { e.flexInt(4294967295u); },
         {0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0x0F}},
        {"flex escaped group", [](UhhEncoder& e) { e.flexInt(126 + 128 * 3); }, {0xFE, 0xFC, 0x03}},
        {"ticks 127.4", [](UhhEncoder& e) { e.ticks(127.4); }, {0x7F}},
        {"ticks 127.5", [](UhhEncoder& e) { e.ticks(127.5); }, {0x80, 0x01}},
        {"ticks negative", [](UhhEncoder& e) { e.ticks(-3); }, {0x00}},
        {"ticks 2^35", [](UhhEncoder& e) { e.ticks(34359738368.0); }, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {"ticks largest",
         [](UhhEncoder& e) { e.ticks(1e30); },
         {0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0x7F}},
        {"byte 254", [](UhhEncoder& e) { e.byte(254); }, {0xFE, 0xFC}},
        {"byte 255", [](UhhEncoder& e) { e.byte(255); }, {0xFE, 0xFD}},
        {"byte 253", [](UhhEncoder& e) { e.byte(253); }, {0xFD}},
        {"u16", [](UhhEncoder& e) { e.u16be(0xFEFF); }, {0xFE, 0xFC, 0xFE, 0xFD}},
        {"sint32 -2", [](UhhEncoder& e) { e.sint32(-2); }, {0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFD, 0xFE, 0xFC}},
        {"float32", [](UhhEncoder& e) { e.float32(std::bit_cast<f32>(0x3FFE0100u)); }, {0x3F, 0xFE, 0xFC, 0x01, 0x00}},
        {"float64",
         [](UhhEncoder& e) { e.float64(std::bit_cast<f64>(0xC0FF000000000001ull)); },
         {0xC0, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0x01}},
        {"text", [](UhhEncoder& e) { e.text(u"\u00FEA"); }, {0x00, 0xFE, 0xFC, 0x00, 0x41, 0x00, 0x00}},
        {"text8", [](UhhEncoder& e) { e.text8("2.0"); }, {0, '2', 0, '.', 0, '0', 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(fieldBytes(c.write), c.expected) << c.name;
}

// Fields carry no type tag, so they must be read in the order they were written. Most values are
// chosen to contain 0xFE or 0xFF bytes, which the reader has to unescape.
TEST(UhhStream, FieldsReadBackThroughEscapes) {
    Bytes out;
    UhhEncoder e(out);
    e.begin(UHH_REC_MESSAGE_REF);
    e.flexInt(4294967295u);
    // A whole number far below the 2^56 limit, so rounding does not change it and the exact
    // comparison below holds.
    e.ticks(1e12);
    e.u16be(0xFFFE);
    e.sint32(-123456);
    e.float32(-1.5f);
    // This bit pattern is a NaN, which compares unequal even to itself; that is why the check
    // below compares the bits and not the doubles.
    e.float64(std::bit_cast<f64>(0xFFFEFDFCFBFAF9F8ull));
    e.text(u"\uFFFE\u00FF");
    e.end();
    UhhReader r(out);
    u16 id = 0, u = 0;
    u32 flex = 0;
    f64 t = 0, d = 0;
    i32 s = 0;
    f32 f = 0;
    std::u16string text;
    ASSERT_EQ(r.begin(&id), HistError::Ok);
    EXPECT_EQ(id, UHH_REC_MESSAGE_REF);
    // The chain stops at the first field that fails, so a failure here means the later variables
    // still hold their zeros.
    ASSERT_TRUE(r.flexInt(&flex) && r.ticks(&t) && r.u16be(&u) && r.sint32(&s) && r.float32(&f) && r.float64(&d) &&
                r.text(&text));
    EXPECT_EQ(r.end(), HistError::Ok);
    EXPECT_EQ(flex, 4294967295u);
    EXPECT_EQ(t, 1e12);
    EXPECT_EQ(u, 0xFFFE);
    EXPECT_EQ(s, -123456);
    EXPECT_EQ(f, -1.5f);
    EXPECT_EQ(std::bit_cast<u64>(d), 0xFFFEFDFCFBFAF9F8ull);
    EXPECT_EQ(text, u"\uFFFE\u00FF");
    EXPECT_TRUE(r.atEnd());
}

// A text holds at most 65535 units: the longest reads back whole, one unit more is a damaged record.
TEST(UhhStream, LongestTextReadsBackOneUnitMoreIsRefused) {
    // The encoder writes both lengths without complaint here; the limit shows only when the record
    // is read.
    for (const std::size_t units : {std::size_t{0xFFFF}, std::size_t{0x10000}}) {
        Bytes out;
        UhhEncoder e(out);
        e.begin(UHH_REC_MESSAGE_REF);
        e.text(std::u16string(units, u'a'));
        e.end();
        UhhReader r(out);
        u16 id = 0;
        std::u16string text;
        ASSERT_EQ(r.begin(&id), HistError::Ok);
        if (units == 0xFFFF) {
            ASSERT_TRUE(r.text(&text));
            EXPECT_EQ(text.size(), units);
            EXPECT_EQ(r.end(), HistError::Ok);
        } else {
            // A failed field read only returns false; the reason is kept in status(), so the test
            // asks for it there and not through end().
            EXPECT_FALSE(r.text(&text));
            EXPECT_EQ(r.status(), HistError::BadRecord);
        }
    }
}

TEST(UhhStream, LostDataRecordAndChecksumEscape) {
    Bytes lost;
    UhhEncoder e(lost);
    encodeRecord(e, UhhLostData{});
    // The checksum starts at 43 and adds the two identifier bytes: 43 + 254 + 25 = 322, which is
    // 0x42 in the low eight bits.
    EXPECT_EQ(lost, (Bytes{0xFE, 0x19, 0x42}));

    // A checksum of 254 or 255 is escaped, and its own escape is not summed.
    for (u32 back = 0; back < 400; ++back) {
        Bytes out;
        UhhEncoder m(out);
        encodeRecord(m, UhhMessageRef{back, 0});
        u32 sum = 43;
        // A 0xFE inside a field is always followed by FC or FD, so no field ends in 0xFE. One in
        // the second-last place can therefore only introduce an escaped checksum.
        const bool escaped = out[out.size() - 2] == 0xFE;
        // Sums the bytes as they stand in the file, field escapes included, and stops before the
        // checksum, which takes two bytes when escaped and one otherwise.
        for (std::size_t i = 0; i + (escaped ? 2 : 1) < out.size(); ++i) sum += out[i];
        const u8 check = static_cast<u8>(sum);
        if (check >= 0xFE) {
            ASSERT_TRUE(escaped) << back;
            // The escaped form stores the checksum less 2, so 254 ends in 0xFC and 255 in 0xFD.
            EXPECT_EQ(out.back(), check - 2) << back;
        } else {
            EXPECT_EQ(out.back(), check) << back;
        }
        UhhFileDecoder d(out);
        UhhRecord rec;
        ASSERT_EQ(d.next(&rec), HistError::Ok) << back;
        EXPECT_EQ(std::get<UhhMessageRef>(rec.body).messageBack, back);
        EXPECT_EQ(d.next(&rec), HistError::End);
    }
}

// An intact record comes first and only the second is damaged, so each case can show that the
// damage costs nothing before it.
TEST(UhhStream, DamageEndsTheValidData) {
    Bytes good;
    UhhEncoder e(good);
    encodeRecord(e, UhhMessageRef{5, 9});
    // Offsets in the cases count from here: the second record has 0xFE at firstEnd, its identifier
    // code at firstEnd + 1 and its first body byte at firstEnd + 2.
    const u64 firstEnd = good.size();
    encodeRecord(e, UhhBatchStop{3, u"B"});
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        HistError expected;
    } cases[] = {
        {"checksum", [](Bytes& b) { b.back() ^= 1; }, HistError::BadChecksum},
        {"field byte", [&](Bytes& b) { b[firstEnd + 2] ^= 0x10; }, HistError::BadChecksum},
        {"FE FE",
         [&](Bytes& b) {
             // Inserted in front of the first body byte, where a field is expected. Only FE FC and
             // FE FD are escapes, so the pair is refused at once, before any checksum is compared.
             b.insert(b.begin() + static_cast<long>(firstEnd) + 2, {0xFE, 0xFE});
         },
         HistError::BadEscape},
        {"FE FF",
         [&](Bytes& b) {
             b.insert(b.begin() + static_cast<long>(firstEnd) + 2, {0xFE, 0xFF});
         },
         HistError::BadEscape},
        {"identifier inside a record", [&](Bytes& b) { b.insert(b.begin() + static_cast<long>(firstEnd) + 2, 0xFF); },
         HistError::BadRecord},
        {"unassigned identifier", [&](Bytes& b) { b[firstEnd + 1] = 0x08; }, HistError::BadRecord},
        {"cut", [](Bytes& b) { b.pop_back(); }, HistError::Truncated},
        {"cut after FE", [&](Bytes& b) { b.resize(firstEnd + 1); }, HistError::Truncated},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that damages do not add up.
        Bytes b = good;
        c.damage(b);
        UhhFileDecoder d(b);
        UhhRecord rec;
        ASSERT_EQ(d.next(&rec), HistError::Ok) << c.name;
        EXPECT_EQ(d.next(&rec), c.expected) << c.name;
        // validEnd stays at the end of the last whole record, however far into the damaged one the
        // decoder read.
        EXPECT_EQ(d.validEnd(), firstEnd) << c.name;
        // The error is lasting: another call reports it again and does not search for a later
        // record.
        EXPECT_EQ(d.next(&rec), c.expected) << c.name;
    }
}

}  // namespace
