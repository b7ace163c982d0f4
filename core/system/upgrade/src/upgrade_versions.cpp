/*
 * Packs version texts into 16 bits, major part in the high byte and minor in the low, and tests
 * such versions against lists of compatible ones. Parts are read as hexadecimal, so "2.43" becomes
 * 0x0243 and packed versions compare as plain numbers. Refusals are explained through the message
 * callback, except where the rule or a zero new version calls for silence.
 */
#include "upgrade/upgrade_versions.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace upgrading {
namespace {

constexpr unsigned kPartMax = 0xFF;

// A part in hexadecimal, up to the first character that is not (as "%x" reads); textStart: the
// part begins the version text, whose first character reads as '0' when it is no decimal digit.
bool hexPart(const std::string& text, bool textStart, unsigned* value) {
    unsigned v = 0;
    bool digits = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        // This lets a prefix letter pass: in "V2.43" the major part "V2" reads as "02", giving 2.
        if (textStart && i == 0 && (ch < '0' || ch > '9')) ch = '0';
        int d = -1;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned>(d);
        digits = true;
        // Testing after each digit refuses "100" at its third digit and keeps v far from overflow.
        if (v > kPartMax) return false;
    }
    *value = v;
    // A part without a single digit, such as an empty one, is no number.
    return digits;
}

}  // namespace

// Uses the last two parts: "1.2.43" gives major 2 and minor 0x43, so 0x0243. On failure the
// caller's version is left unchanged.
bool parseVersionString(const char* text, std::uint16_t* version) {
    if (text == nullptr) return false;
    const std::string t(text);
    const std::size_t lastDot = t.rfind('.');
    if (lastDot == std::string::npos) return false;
    // With the dot at position 0, lastDot - 1 would wrap round and the search would find the same
    // dot again.
    const std::size_t prevDot = lastDot == 0 ? std::string::npos : t.rfind('.', lastDot - 1);
    const std::size_t majorFrom = prevDot == std::string::npos ? 0 : prevDot + 1;
    unsigned major = 0;
    unsigned minor = 0;
    if (!hexPart(t.substr(majorFrom, lastDot - majorFrom), majorFrom == 0, &major) ||
        !hexPart(t.substr(lastDot + 1), false, &minor))
        return false;
    *version = static_cast<std::uint16_t>(major << 8 | minor);
    return true;
}

bool checkCompatibleVersions(const char* list, std::uint16_t newVersion, std::uint16_t currentVersion, VersionRule rule,
                             UpgradeMessageCallback message) {
    if (list == nullptr) {
        message("Upgrade: invalid compatible version string");
        return false;
    }
    // A new version of 0 means there is none to compare. Otherwise 0x0242 over a running 0x0243 is
    // blocked even if the list names it; an equal version goes on to the list.
    if (rule == VersionRule::Application && newVersion != 0 && newVersion < currentVersion) {
        message("Upgrade: blocked attempted downgrade");
        return false;
    }
    // Entries "major.minor" (hexadecimal, as versions read) up to the first space; other characters
    // read as '0'.
    std::string text(list);
    text = text.substr(0, text.find(' '));
    for (char& ch : text)
        if ((ch < '0' || ch > '9') && ch != '.' && ch != ',') ch = '0';
    // Kept across entries, so one without a dot takes the major part before it: "2.41,42" means
    // 2.41 and 2.42.
    unsigned major = 0;
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        const std::string entry = text.substr(from, to - from);
        const std::size_t dot = entry.find('.');
        unsigned minor = 0;
        if (dot != std::string::npos) {
            major = static_cast<unsigned>(std::strtoul(entry.substr(0, dot).c_str(), nullptr, 16));
            minor = static_cast<unsigned>(std::strtoul(entry.substr(dot + 1).c_str(), nullptr, 16));
        } else {
            minor = static_cast<unsigned>(std::strtoul(entry.c_str(), nullptr, 16));
        }
        // An empty entry, as after a trailing comma, would read as minor 0 and match by accident.
        if (!entry.empty() && major == (currentVersion >> 8) && minor == (currentVersion & 0xFFu)) return true;
        from = to + 1;
    }
    // The boot ROM check passes 0, since there a mismatch is an ordinary answer and needs no
    // message.
    if (newVersion == 0) return false;
    char line[120];
    if (rule == VersionRule::Application) {
        std::snprintf(line, sizeof line, "upgrade %x.%x to %x.%x not supported", currentVersion >> 8,
                      currentVersion & 0xFFu, newVersion >> 8, newVersion & 0xFFu);
        message(line);
    } else if (rule == VersionRule::Hardware) {
        std::snprintf(line, sizeof line, "boot ROM %d.%d incompatible with hardware ver. (%d)", newVersion >> 8,
                      newVersion & 0xFFu, currentVersion);
        message(line);
    }
    return false;
}

}  // namespace upgrading
