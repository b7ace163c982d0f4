// The printer description file printer.uhi. It is outside input (FTP reaches /system), so every
// number and byte list is checked before it becomes a command or a style.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/printer_driver.h"

namespace {

// Counts the characters without the line feed; a longer line is dropped whole.
constexpr std::size_t kMaxLine = 99;
constexpr u8 kIdentification = 0;
constexpr u8 kCommand = 1;
constexpr u8 kStyle = 2;
// Least number of fields for each kind of line. The parsers index up to f[16], f[7] and f[3]
// without a check of their own, so process_uhi_file must test these counts first.
constexpr std::size_t kCommandFields = 17;
constexpr std::size_t kStyleFields = 8;
constexpr std::size_t kIdentificationFields = 4;

// Splits at any run of separators: no field is empty.
std::vector<std::string> tokenise_line(const std::string& line, const char* separators) {
    std::vector<std::string> fields;
    std::size_t start = line.find_first_not_of(separators);
    // A run of separators counts as one, so "a,,b" gives two fields and an empty column shifts the
    // later ones to the left.
    while (start != std::string::npos) {
        const std::size_t end = line.find_first_of(separators, start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : line.find_first_not_of(separators, end);
    }
    return fields;
}

// The digits-only test comes first because strtoul would also take blanks and signs. Ten digits
// are enough for the largest u32, 4294967295.
bool number(const std::string& field, unsigned long high, unsigned long* out) {
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 10) return false;
    *out = std::strtoul(field.c_str(), nullptr, 10);
    return *out <= high;
}

// The default bound is the largest value of T, 255 for u8 and 65535 for u16, so "300" is refused
// for a u8 instead of wrapping to 44. On failure the target keeps its old value.
template <typename T>
bool number_as(const std::string& field, T* out, unsigned long high = static_cast<T>(~T{})) {
    unsigned long v = 0;
    if (!number(field, high, &v)) return false;
    *out = static_cast<T>(v);
    return true;
}

// Reads bytes in decimal between bars: "27|64|0" gives 27, 64 and 0. One bad part refuses the
// whole list.
bool byte_list(const std::string& field, std::vector<u8>* out) {
    out->clear();
    for (const std::string& part : tokenise_line(field, "|")) {
        u8 b = 0;
        if (!number_as(part, &b, 255)) return false;
        out->push_back(b);
    }
    return true;
}

// The identification line: 1 when its model is the printer's (first 31 characters, case counts).
u8 parseUHIGeneralInfoLine(const std::vector<std::string>& f, const char* model) {
    return std::strncmp(f[3].c_str(), model, kPrinterModelChars) == 0 ? 1 : 0;
}

bool parseUHICommandLine(const std::vector<std::string>& f, PrinterCommand* c) {
    // Filled apart from the caller's command, which is replaced only after the last check has
    // passed.
    PrinterCommand r;
    r.present = 0;
    const bool ok = number_as(f[3], &r.index) && number_as(f[4], &r.present) && byte_list(f[5], &r.request) &&
                    number_as(f[6], &r.requestLength) && number_as(f[7], &r.expectsReply) &&
                    number_as(f[8], &r.checkHeader) && number_as(f[9], &r.headerLength) &&
                    number_as(f[10], &r.useMask) && byte_list(f[11], &r.expected) &&
                    number_as(f[12], &r.statusLength) && number_as(f[13], &r.mask) && number_as(f[14], &r.value) &&
                    number_as(f[15], &r.spare) && number_as(f[16], &r.delay);
    // transmitCmd sends requestLength bytes from the list, so the length may be shorter than the
    // list but not longer.
    if (!ok || r.requestLength > r.request.size()) return false;
    // transmitCmd reads header and status together into the driver's response buffer of 400 bytes;
    // 300 + 101 would not fit.
    if (static_cast<std::size_t>(r.headerLength) + r.statusLength > kPrinterBuffer) return false;
    // The reply is compared with the expected bytes over the header and, without a mask, the status.
    const std::size_t compared =
        std::max<std::size_t>(r.checkHeader != 0 ? r.headerLength : 0, r.useMask == 0 ? r.statusLength : 0);
    if (r.expectsReply != 0 && r.expected.size() < compared) return false;
    *c = std::move(r);
    return true;
}

bool parseUHIStyleLine(const std::vector<std::string>& f, PrinterStyle* s) {
    PrinterStyle r;
    const bool ok = number_as(f[3], &r.index) && number_as(f[4], &r.present) && byte_list(f[5], &r.prefix) &&
                    number_as(f[6], &r.prefixLength) && number_as(f[7], &r.width);
    // addStyleBytes copies prefixLength bytes, so the list must hold at least that many.
    if (!ok || r.prefixLength > r.prefix.size()) return false;
    *s = std::move(r);
    return true;
}

void skipped(const char* name, unsigned line) { std::printf("%s: line %u skipped\n", name, line); }

}  // namespace

u8 process_uhi_file(std::FILE* file, const char* name) {
    PrinterDriver& d = printer_driver();
    std::string line;
    unsigned number = 0;
    for (int ch = 0; ch != EOF;) {
        line.clear();
        bool tooLong = false;
        while ((ch = std::fgetc(file)) != EOF && ch != '\n') {
            // The rest of a long line is still read up to its line feed, so that the next line
            // starts at its true beginning.
            if (line.size() == kMaxLine)
                tooLong = true;
            else
                line.push_back(static_cast<char>(ch));
        }
        // Skipped lines are counted too, so the number on the console is the line's place in the
        // file.
        ++number;
        if (tooLong) continue;  // a cut line would be a different line
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const std::vector<std::string> f = tokenise_line(line, ",");
        if (f.empty()) continue;
        if (f[0].rfind("HEADER", 0) == 0) {
            if (f.size() < 2) continue;
            const u8 order = static_cast<u8>(f[1][0]);
            // Once the model has matched, a section whose order character is not above the last
            // one ends the reading.
            if (order <= d.lastSection && d.matched == 1) break;
            d.lastSection = order;
            d.matched = 0;
            continue;
        }
        if (f[0].rfind("[PRINTER", 0) == 0) {
            // The next definition begins here; stopping keeps its lines from replacing those
            // already stored.
            if (d.matched == 1) break;
            continue;
        }
        if (f.size() < 2) continue;
        u8 kind = 0;
        if (!number_as(f[1], &kind)) continue;
        if (kind == kIdentification && f.size() >= kIdentificationFields) {
            // Sets the gate for the lines that follow: commands and styles are stored only while
            // matched is 1, so the identification line has to come before them.
            d.matched = parseUHIGeneralInfoLine(f, d.model);
        } else if (kind == kCommand && f.size() >= kCommandFields && d.matched == 1) {
            // A repeated index replaces the earlier command. An index of 8 or more is dropped
            // without a console line, unlike a malformed one.
            PrinterCommand c;
            if (!parseUHICommandLine(f, &c))
                skipped(name, number);
            else if (c.index < kPrinterCommands)
                d.commands[c.index] = std::move(c);
        } else if (kind == kStyle && f.size() >= kStyleFields && d.matched == 1) {
            PrinterStyle s;
            if (!parseUHIStyleLine(f, &s))
                skipped(name, number);
            else if (s.index < kPrinterStyles)
                d.styles[s.index] = std::move(s);
        }
    }
    return d.matched;
}

bool parseIEE1284DeviceID(const u8* id, std::size_t length, const char* key, std::string* out) {
    if (id == nullptr || length < 2) return false;
    // The prefix is high byte first and counts itself: 0 and 42 mean 40 bytes of text.
    const std::size_t claimed = (static_cast<std::size_t>(id[0]) << 8) | id[1];
    if (claimed < 2) return false;
    // Both lengths are at least 2 by now, so the subtraction cannot wrap.
    const std::string text(reinterpret_cast<const char*>(id) + 2, std::min(claimed, length) - 2);
    for (const std::string& field : tokenise_line(text, ";")) {
        if (field.rfind(key, 0) == 0) {
            *out = field.substr(std::strlen(key));
            return true;
        }
    }
    return false;
}
