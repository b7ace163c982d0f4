/*
 * Turns a boot string of the form dev(unit,proc)host:file, followed by blank-separated name=value
 * fields, into a BOOT_PARAMS. The parsers take their pieces off the front of a shrinking
 * string_view, so they have to run in the order of the text. The trailing fields are only checked
 * for their form. The result is all or nothing, because the struct is reset whenever the parse
 * fails.
 */
#include "net/boot_line.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// Copies the text into a field of `size` bytes; false when it does not fit with its terminator.
bool store(std::string_view text, char* field, std::size_t size) {
    if (text.size() >= size) return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// A decimal number of at most four digits (units and processors are small); moves past it.
bool number(std::string_view& rest, int* out) {
    std::size_t n = 0;
    int value = 0;
    // A fifth digit is read so that 12345 is refused as too long and does not leave a stray 5 in
    // the text; the cap also keeps value far from overflow.
    while (n < rest.size() && n < 5 && std::isdigit(static_cast<unsigned char>(rest[n]))) {
        value = value * 10 + (rest[n] - '0');
        ++n;
    }
    if (n == 0 || n > 4) return false;
    *out = value;
    rest.remove_prefix(n);
    return true;
}

bool expect(std::string_view& rest, char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool fields(std::string_view rest) {
    while (!rest.empty()) {
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !isSpace(rest[end])) ++end;
        const std::string_view field = rest.substr(0, end);
        const std::size_t equals = field.find('=');
        // The field is empty only after trailing blanks, which are allowed. "e=" passes, while
        // "=x" and "abc" fail.
        if (!field.empty() && (equals == 0 || equals == std::string_view::npos)) return false;
        rest.remove_prefix(end);
    }
    return true;
}

bool parse(std::string_view text, BOOT_PARAMS* p) {
    const std::size_t open = text.find('(');
    if (open == 0 || open == std::string_view::npos || !store(text.substr(0, open), p->bootDev, BOOT_DEV_LEN))
        return false;
    // The name is already in bootDev here; when a character is refused, the reset in
    // bootStringToStruct clears it again.
    for (char c : text.substr(0, open))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    std::string_view rest = text.substr(open + 1);
    if (!number(rest, &p->unitNum) || !expect(rest, ',') || !number(rest, &p->procNum) || !expect(rest, ')'))
        return false;
    std::size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    const std::string_view location = rest.substr(0, end);
    const std::size_t colon = location.find(':');
    // The first colon splits, so later ones belong to the file name, and an empty host or file is
    // accepted.
    if (colon == std::string_view::npos || !store(location.substr(0, colon), p->hostName, BOOT_HOST_LEN) ||
        !store(location.substr(colon + 1), p->bootFile, BOOT_FILE_LEN))
        return false;
    return fields(rest.substr(end));
}

}  // namespace

int bootStringToStruct(const char* text, BOOT_PARAMS* params) {
    if (params == nullptr) return -1;
    *params = BOOT_PARAMS{};
    if (text != nullptr && parse(text, params)) return 0;
    *params = BOOT_PARAMS{};
    return -1;
}
