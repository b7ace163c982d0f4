// Expansion of register references in message texts, and the display form of a stored message.
#include "custom_message/message_text.h"

#include <atomic>

#include "clock/local_time.h"
#include "clock/time_zone.h"
#include "format/param_text.h"
#include "param/param_access.h"
#include "strings/unicode.h"

namespace {

std::atomic<const MessageRegisterMap*> g_map{nullptr};

constexpr u8 kMaxSubstitutions = 3;
constexpr u8 kPasswordConfType = 3;
constexpr std::size_t kRecordTimeOffset = 2;
constexpr std::size_t kRecordTextOffset = 12;
constexpr f64 kMsPerSecond = 1000.0;
constexpr f64 kDstShiftMs = 3600.0 * kMsPerSecond;
// "<date> HH:MM:SS" and its terminator.
constexpr std::size_t kStampUnits = 18;

// Appends text to out (length w) when there is one and the whole of it fits within kMessageChars.
bool append_whole(char16be* out, std::size_t& w, const char16be* text) {
    if (text == nullptr) return false;
    const std::size_t n = unicode_len(text);
    if (w + n > kMessageChars) return false;
    for (std::size_t k = 0; k < n; ++k) out[w++] = text[k];
    return true;
}

}  // namespace

void message_set_register_map(const MessageRegisterMap* map) { g_map.store(map); }
const MessageRegisterMap* message_register_map() { return g_map.load(); }

const char16be* get_parameter_string(u16 reg) {
    const MessageRegisterMap* map = g_map.load();
    if (map == nullptr || map->parameter_of == nullptr) return nullptr;
    const CISP cisp = map->parameter_of(reg);
    if (cisp == CISP_NONE || PA_InvalidParameter(cisp)) return nullptr;
    if (PA_Get_Conf_Type(cisp) == kPasswordConfType || isSensitiveParameter(cisp)) return nullptr;
    ParamValue value{};
    if (get_parameter_value(cisp, &value) == 0) return nullptr;
    return ui_format_param(cisp, value, nullptr, true);
}

void parseParameterMessage(char16be* destination, const char16be* source) {
    if (destination == nullptr || source == nullptr) return;
    std::size_t w = 0;
    u8 substitutions = 0;
    bool inReference = false;
    u16 number = 0;  // counts in 16 bits: a long run of digits wraps
    for (std::size_t r = 0; r < kMessageField && source[r] != 0; ++r) {
        const u16 c = source[r];
        if (inReference) {
            if (c >= '0' && c <= '9') {
                number = static_cast<u16>(number * 10u + (c - '0'));
                continue;
            }
            inReference = false;
            if (c != ']') continue;  // any other character ends the reference and is dropped
            if (number != 0) {       // the reference goes; its text only when there is one and it fits
                if (append_whole(destination, w, get_parameter_string(number))) ++substitutions;
                continue;
            }
        } else if (c == '[' && substitutions < kMaxSubstitutions) {
            inReference = true;
            number = 0;
            continue;
        }
        if (w < kMessageChars) destination[w++] = c;
    }
    destination[w] = 0;
}

void formatMessageForDisplay(const u8* record, char16be* out, std::size_t capacity) {
    if (record == nullptr || out == nullptr || capacity == 0) return;
    out[0] = 0;
    const f64 utc = load_be<f64>(record + kRecordTimeOffset);
    const f64 seconds = utc / kMsPerSecond;
    f64 local = utc + static_cast<f64>(instrument_calculate_TIMEZONE()) * kMsPerSecond;
    if (instrument_calculate_DST(seconds) != 0) local += kDstShiftMs;
    if (capacity < kStampUnits) return;
    utc_to_unicode(out, local);
    unicode_concatFromUnicode(out, capacity, reinterpret_cast<const char16be*>(record + kRecordTextOffset), 1);
}
