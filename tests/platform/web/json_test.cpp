// The JSON kit: members in the order pushed, nested objects and arrays, texts as UTF-8 with
// escapes, and numbers that JSON cannot hold.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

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
    json_push_back(list, json_new_b(w(u"ignored").data(), 1));
    json_push_back(list, json_new_f(nullptr, 1.5));
    json_push_back(list, json_new_f(nullptr, std::nan("")));
    json_push_back(doc, list);
    JSONNODE* inner = json_new(JSON_NODE);
    json_set_name(inner, w(u"inner").data());
    json_push_back(doc, inner);
    EXPECT_EQ(text(doc), "{\"z\":\"a\\\"b<\xc3\xa9>\",\"a\":-5,\"list\":[true,1.5,null],\"inner\":{}}");
    json_delete(doc);
}

TEST(Json, LeafTakesNoChildAndLoneSurrogateIsReplaced) {
    JSONNODE* leaf = json_new_i(w(u"n").data(), 1);
    json_push_back(leaf, json_new_i(w(u"m").data(), 2));  // deleted, not leaked
    EXPECT_EQ(text(leaf), "1");
    json_delete(leaf);
    const json_char lone[] = {0xD800, 'x', 0};
    JSONNODE* s = json_new_a(nullptr, lone);
    EXPECT_EQ(text(s), "\"\xef\xbf\xbdx\"");
    json_delete(s);
}

}  // namespace
