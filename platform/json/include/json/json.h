#pragma once
// The JSON kit as the web code calls it: nodes made with a name and a value, pushed into objects
// and arrays, written as compact text. Names and texts are 16-bit character strings ending in 0;
// they are written as UTF-8 (a lone surrogate becomes U+FFFD). Array elements carry no name.
#include "base/types.h"

struct JSONNode;
using JSONNODE = JSONNode;
using json_char = u16;

constexpr char JSON_ARRAY = 4;
constexpr char JSON_NODE = 5;

// An empty object (JSON_NODE) or array (JSON_ARRAY); any other kind gives an object.
JSONNODE* json_new(char kind);
// Named values; a null name is an empty one, a null text an empty string.
JSONNODE* json_new_a(const json_char* name, const json_char* text);
JSONNODE* json_new_i(const json_char* name, i32 value);
JSONNODE* json_new_f(const json_char* name, f64 value);
JSONNODE* json_new_b(const json_char* name, int value);
void json_set_name(JSONNODE* node, const json_char* name);
// The parent takes the child over (the child must not be deleted after). Pushing into a node that
// is neither object nor array, or a null node, deletes the child.
void json_push_back(JSONNODE* parent, JSONNODE* child);
// Compact text of the node as a 16-bit string; released with json_free. A non-finite number is
// written as null.
json_char* json_write(const JSONNODE* node);
void json_free(json_char* text);
void json_delete(JSONNODE* node);
