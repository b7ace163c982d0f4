#pragma once
// Lookup in the generated five-language text tables.
//
// A table is: u16 language mask, u16 0, then per text id {u32 offset, one u16 delta per further
// language}, then UTF-16BE texts ending with 0. Offsets count from byte 4 of the table.
#include "base/types.h"

// Language codes as the instrument's Language parameter holds them.
enum LanguageCode : u8 { LANG_ENGLISH = 0, LANG_FRENCH = 2, LANG_GERMAN = 4, LANG_ITALIAN = 8, LANG_SPANISH = 16 };

// Number of text ids in a table.
u16 text_table_count(const u8* table);
// The UTF-16BE text of id in the language (English when the translation is missing or empty),
// or null for an id outside the table.
const u8* text_table_lookup(const u8* table, u16 id, u8 language);
// A text id of a class table (non-negative) or of the shared table (negative, ~id is the entry).
const u8* class_text(u8 cl_index, i16 id, u8 language);
// The current language: the instrument's Language parameter in the NV mirror.
u8 current_language();
