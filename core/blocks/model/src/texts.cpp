/*
 * Finds a text by id and language in the text tables. class_text picks the class's table or the
 * shared one by the sign of the id; text_table_lookup then goes from the entry to the English text
 * and on to the translation.
 */
#include "model/texts.h"

#include "base/be.h"
#include "model/registry.h"

namespace {
constexpr u16 kLanguages = 5;
constexpr u16 kEntryBytes = 4 + 2 * (kLanguages - 1);

// Position of a language code's text in an entry: English 0, then the mask bits 1..4.
u16 language_slot(u8 language) {
    switch (language) {
        case LANG_FRENCH: return 1;
        case LANG_GERMAN: return 2;
        case LANG_ITALIAN: return 3;
        case LANG_SPANISH: return 4;
        default: return 0;
    }
}
}  // namespace

u16 text_table_count(const u8* table) {
    if (table == nullptr) return 0;
    // The first text directly follows the last entry, so its offset is the size of all entries: 36
    // / 12 gives 3 ids.
    return static_cast<u16>(load_be<u32>(table + 4) / kEntryBytes);
}

const u8* text_table_lookup(const u8* table, u16 id, u8 language) {
    if (id >= text_table_count(table)) return nullptr;
    const u8* entry = table + 4 + static_cast<std::size_t>(id) * kEntryBytes;
    const u8* english = table + 4 + load_be<u32>(entry);
    const u16 slot = language_slot(language);
    if (slot == 0) return english;
    // Deltas count bytes from the English text, which has none itself, hence slot - 1: German,
    // slot 2, is read at entry byte 6.
    const u8* text = english + load_be<u16>(entry + 4 + 2 * (slot - 1));
    return load_be<u16>(text) == 0 ? english : text;
}

const u8* class_text(u8 cl_index, i16 id, u8 language) {
    // ~id turns -1 into entry 0 and -5 into entry 4.
    if (id < 0) return text_table_lookup(fb_dict_p[GLOBALS_TEXT_TABLE], static_cast<u16>(~id), language);
    if (cl_index >= CLASS_COUNT) return nullptr;
    return text_table_lookup(fb_dict_p[cl_index], static_cast<u16>(id), language);
}

u8 current_language() {
    // The instrument's Language parameter: NV byte 74 of class 0xE8, a fixed part of the NV image.
    constexpr u8 kInstrumentClass = 0xE8;
    constexpr u16 kLanguageOffset = 74;
    const u8 index = class_translate[kInstrumentClass];
    if (index >= CLASS_COUNT || cl[index].info == nullptr || cl[index].info->nv_bytes <= kLanguageOffset) {
        return LANG_ENGLISH;
    }
    return cl[index].info->nv[kLanguageOffset];
}
