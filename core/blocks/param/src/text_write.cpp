// Texts are written one character per call; the Effects rule runs once per text.
#include "base/be.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"

namespace {

enum TextState : u8 { TEXT_WRITING = 0, TEXT_COMPLETE = 1, TEXT_EFFECTS_DONE = 2 };

// One text at a time (writers hold g_ParameterDBSem); a character of another text or another
// connection starts from scratch rather than inherit this text's state.
struct TextSession {
    CISP cisp = CISP_NONE;
    u8 connection = 0;
    u8 state = TEXT_EFFECTS_DONE;
};
TextSession g_text;

}  // namespace

u32 pa_write_unicode_char(u16 character, u8 type, CISP cisp, u8 source, u8 index, u8 connection) {
    if (!isAlterable(cisp, velk_ui_access_level(), source, connection)) return WRITE_NOT_ALTERABLE;
    if (type != PT_STRING || PA_Get_Type(cisp) != PT_STRING) return WRITE_TYPE_MISMATCH;
    u8* text = PA_Get_Value_Pointer(cisp);
    const u8* high = PA_Get_High_Limit(cisp);
    if (text == nullptr || high == nullptr || index >= *high) return WRITE_INVALID;
    if (index == 0 || g_text.cisp != cisp || g_text.connection != connection) {
        g_text = TextSession{cisp, connection, TEXT_WRITING};
    }
    if (index + 1 == *high) character = 0;  // the last position always holds the terminator
    if (character == 0 && g_text.state != TEXT_EFFECTS_DONE) g_text.state = TEXT_COMPLETE;
    u8 bytes[2];
    store_be<u16>(bytes, character);
    u8* dest = text + 2 * index;
    if (isNVol(cisp)) {
        nv_commit(dest, bytes, 2, source);
    } else {
        dest[0] = bytes[0];
        dest[1] = bytes[1];
    }
    if (g_text.state == TEXT_COMPLETE) {
        g_text.state = TEXT_EFFECTS_DONE;
        return write_status_of_effect(run_effects_rule(cisp, source, connection));
    }
    return WRITE_OK;
}
