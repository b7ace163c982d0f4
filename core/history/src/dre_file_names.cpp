// History file and directory names: <dir>/<I6>30<gg><s & ~1F>/<descriptor>~[<batch>~]YYYYMMDD_<I6>30<gg><s6>.uhh
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "history/dre_hist_mgr.h"
#include "history/uhh_records.h"
#include "strings/unicode.h"
#include "systime/time_conversion.h"

namespace {

// Builds the path of a history file and supplies the hex and text helpers its naming needs.
// constructFilename joins the cleaned descriptor and batch texts, the local date and a fixed-width
// hex tail of instrument, group and sequence, whose fields parseNumber can read back. Cleaning
// replaces '~', '.' and '/' inside the texts, so in the file name these stay free for use as
// separators.
constexpr u16 kMaxNameUnits = 63;
constexpr std::size_t kBatchCutAbove = 42;
constexpr std::size_t kBatchCutTo = 41;
constexpr u32 kSubdirMask = ~u32{0x1F};

// The 8-bit, cleaned form of a 16-bit text; "-" when it is empty or absent.
std::string cleanedName(const char16be* text) {
    char buffer[kMaxNameUnits + 1] = {};
    if (text != nullptr) unicode_ncopytoAscii(buffer, text, kMaxNameUnits);
    if (buffer[0] == '\0') return "-";
    DreHistMgr::convertToValidFileName(buffer);
    return buffer;
}

}  // namespace

// Leaves *id untouched when it returns false. The four-byte load starts at mac[2] so that it ends
// with the address: 02 00 00 12 34 56 gives 0x123456.
bool dreInstrumentIdFromMac(const u8 mac[6], u32* id) {
    bool allZero = true;
    for (int i = 0; i < 6; ++i) allZero = allZero && mac[i] == 0;
    if (allZero || (mac[0] & 0x01) != 0) return false;  // unset, or a group address
    *id = load_be<u32>(mac + 2) & 0x00FFFFFFu;          // the address's last three bytes
    return true;
}

void DreHistMgr::convertToValidFileName(char* name) {
    static constexpr char kReplaced[] = " \"'*+,./:;<=>?[\\]|~";
    for (char* c = name; *c != '\0'; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u > 0x7E || std::strchr(kReplaced, *c) != nullptr) *c = '-';
    }
}

// Reads exactly n hex digits of either case, at most 8 if the result is to fit. A terminator is no
// digit, so a short text returns false before it is overrun, and *result is then unchanged.
bool DreHistMgr::parseNumber(const char* text, int n, u32* result) {
    u32 value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        u32 digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    *result = value;
    return true;
}

void DreHistMgr::constructFilename(DRE_SLICE_T* slice, u8 group, const char16be* descriptor, const char16be* batchName,
                                   i32 zoneOffsetMs) const {
    char field[64];
    std::string path = directory_ + "/";
    if (directoryMode_) {
        // Clearing the low five bits puts 32 consecutive sequences into one subdirectory: 00002A
        // goes to 000020, together with 000020 to 00003F.
        std::snprintf(field, sizeof field, "%0*lX%0*X%0*X%0*lX/", 6, static_cast<unsigned long>(instrumentId_), 2,
                      static_cast<unsigned>(history::kUhhNumber), 2, static_cast<unsigned>(group), 6,
                      static_cast<unsigned long>(slice->sequence & kSubdirMask));
        path += field;
    }
    // Taken after the subdirectory is appended, so it marks where the bare file name starts.
    slice->nameOffset = path.size();
    path += cleanedName(descriptor) + "~";
    if (batchName != nullptr) {
        std::string batch = cleanedName(batchName);
        // A text of 42 characters stays whole, one of 43 is cut to 41.
        if (batch.size() > kBatchCutAbove) batch.resize(kBatchCutTo);
        path += batch + "~";
    }
    const i64 now = static_cast<i64>(services_.utcSeconds != nullptr ? services_.utcSeconds() : 0);
    // The name carries the local date: an offset of -18000000 ms moves the time back by 18000 s,
    // possibly into the previous day.
    const i64 local = now + zoneOffsetMs / 1000;
    BrokenDownTime bd{};
    ticks_to_time(bd, static_cast<f64>(local) * get_ticks_per_second());
    std::snprintf(field, sizeof field, "%04u%02u%02u_", static_cast<unsigned>(bd.year), bd.month + 1u,
                  static_cast<unsigned>(bd.day));
    path += field;
    std::snprintf(field, sizeof field, "%0*lX%0*X%0*X%0*lX%s", 6, static_cast<unsigned long>(instrumentId_), 2,
                  static_cast<unsigned>(history::kUhhNumber), 2, static_cast<unsigned>(group), 6,
                  static_cast<unsigned long>(slice->sequence & 0xFFFFFF), ".uhh");
    path += field;
    slice->path = std::move(path);
}
