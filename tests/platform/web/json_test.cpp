// The JSON kit: members in the order pushed, nested objects and arrays, texts as UTF-8 with
// escapes, and numbers that JSON cannot hold.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Most callers pass data() of a temporary that dies at the end of the statement, yet the text is
// written out later, so these tests rely on a node keeping its own copy.
std::vector<json_char> w(const std::u16string& s) {
    std::vector<json_char> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

std::string text(JSONNODE* node) {
    json_char* t = json_write(node);
    std::string out;
    for (json_char* p = t; *p != 0; ++p) out += static_cast<char>(*p);
    json_free(t);
    return out;
}

TEST(Json, DocumentKeepsOrderAndNesting) {
    JSONNODE* doc = json_new(JSON_NODE);
    json_push_back(doc, json_new_a(w(u"z").data(), w(u"a\"b<\u00e9>").data()));
    json_push_back(doc, json_new_i(w(u"a").data(), -5));
    JSONNODE* list = json_new(JSON_ARRAY);
    json_set_name(list, w(u"list").data());
    // An array element is written without its name, so "ignored" must not show up in the output.
    json_push_back(list, json_new_b(w(u"ignored").data(), 1));
    json_push_back(list, json_new_f(nullptr, 1.5));
    // JSON has no NaN; it is written as null and still keeps its place in the array.
    json_push_back(list, json_new_f(nullptr, std::nan("")));
    json_push_back(doc, list);
    JSONNODE* inner = json_new(JSON_NODE);
    json_set_name(inner, w(u"inner").data());
    json_push_back(doc, inner);
    EXPECT_EQ(text(doc), "{\"z\":\"a\\\"b<\xc3\xa9>\",\"a\":-5,\"list\":[true,1.5,null],\"inner\":{}}");
    // Pushing hands a node to its parent, so list and inner go with doc and must not be deleted on
    // their own.
    json_delete(doc);
}

TEST(Json, LeafTakesNoChildAndLoneSurrogateIsReplaced) {
    JSONNODE* leaf = json_new_i(w(u"n").data(), 1);
    json_push_back(leaf, json_new_i(w(u"m").data(), 2));  // deleted, not leaked
    EXPECT_EQ(text(leaf), "1");
    json_delete(leaf);
    // 0xD800 opens a surrogate pair, but 'x' cannot close it. The half pair becomes U+FFFD, bytes
    // EF BF BD, and the 'x' after it survives.
    const json_char lone[] = {0xD800, 'x', 0};
    JSONNODE* s = json_new_a(nullptr, lone);
    EXPECT_EQ(text(s), "\"\xef\xbf\xbdx\"");
    json_delete(s);
}

// Numbers and texts written inside one document read exactly as the library writes each alone
// (what a browser was served before stays byte for byte the same), however many come before.
TEST(Json, EveryValueInADocumentReadsAsTheLibraryWritesItAlone) {
    // The values cast from float are the nearest float widened to double, so 0.1f must print more
    // digits than 0.1 does.
    const f64 numbers[] = {0.0,
                           -0.0,
                           1.0,
                           -5.25,
                           static_cast<f64>(0.1f),
                           static_cast<f64>(3.14159274f),
                           static_cast<f64>(-123456.789f),
                           1e21,
                           1.5e-7,
                           std::numeric_limits<f64>::max(),
                           std::numeric_limits<f64>::denorm_min(),
                           static_cast<f64>(std::numeric_limits<f32>::lowest())};
    const std::u16string texts[] = {u"", u"plain", u"tab\tquote\"back\\", u"\u0001ctl", u"\u00e9\u4e2d"};
    JSONNODE* doc = json_new(JSON_NODE);
    JSONNODE* list = json_new(JSON_ARRAY);
    json_set_name(list, w(u"data").data());
    std::string expected = "{\"data\":[";
    // Three rounds of the twelve numbers give 36 elements, so each value is also written with
    // others already before it.
    for (int round = 0; round < 3; ++round) {
        for (const f64 n : numbers) {
            json_push_back(list, json_new_f(nullptr, n));
            expected += nlohmann::json(n).dump() + ",";
        }
    }
    // Turns the comma after the last number into the closing bracket.
    expected.back() = ']';
    json_push_back(doc, list);
    for (const std::u16string& t : texts) {
        const std::vector<json_char> name = w(u"k" + t);
        json_push_back(doc, json_new_a(name.data(), w(t).data()));
        std::string utf8;
        // Encodes by hand, independently of the kit: U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29
        // = 0xA9. Each unit is taken as a whole character, so a text added to the table must not
        // contain surrogate pairs.
        for (const char16_t c : t) {
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else if (c < 0x800) {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        // The leading comma is right for the first text too, because "data" always comes before
        // it.
        expected += "," + nlohmann::json("k" + utf8).dump() + ":" + nlohmann::json(utf8).dump();
    }
    expected += "}";
    EXPECT_EQ(text(doc), expected);
    json_delete(doc);
}

}  // namespace
