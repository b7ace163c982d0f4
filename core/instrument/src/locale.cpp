// Language and country of the instrument's locale.
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "model/texts.h"

namespace {

// Read from the record on each call, so a language change shows at once.
u8 language() { return instrument_nv()->language; }

}  // namespace

const char* instrument_get_language() {
    switch (language()) {
        case LANG_FRENCH: return "FR";
        case LANG_GERMAN: return "DE";
        case LANG_ITALIAN: return "IT";
        case LANG_SPANISH: return "ES";
        // English and any unlisted code both end here, so callers never get a null pointer.
        default: return "EN";
    }
}

bool instrument_locale_french() { return language() == LANG_FRENCH; }
bool instrument_locale_german() { return language() == LANG_GERMAN; }
bool instrument_locale_italian() { return language() == LANG_ITALIAN; }
bool instrument_locale_spanish() { return language() == LANG_SPANISH; }

// Does not follow the language: with French selected, the pair is "FR" and "GB".
const char* instrument_get_country() { return "GB"; }
