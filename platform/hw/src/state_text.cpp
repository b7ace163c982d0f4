#include "state_text.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

namespace hw::state_text {
namespace {

// One line in the plain form of the state files: optional blanks, then a [section] or a
// key = value pair (value: "text" without quotes or backslashes inside, an integer, 0x hex, true or
// false, or an array or inline table of those on the same line), then optional blanks and an
// optional # comment.
class PlainLine {
public:
    explicit PlainLine(std::string_view line) : s_(line) {}
    bool valid() {
        blanks();
        if (peek('[')) {
            ++i_;
            blanks();
            const std::size_t from = i_;
            if (!name()) return false;
            section_ = s_.substr(from, i_ - from);
            blanks();
            if (!peek(']')) return false;
            ++i_;
        } else if (const std::size_t from = i_; name()) {
            const std::string_view key = s_.substr(from, i_ - from);
            blanks();
            if (!peek('=')) return false;
            ++i_;
            key_ = key;
            blanks();
            if (!value()) return false;
        }
        blanks();
        return i_ == s_.size() || s_[i_] == '#';
    }
    // What valid() read: the [section] the line opens; the key of a key = value line (also when
    // its value was not understood).
    std::string_view section() const { return section_; }
    std::string_view key() const { return key_; }

private:
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    std::size_t run(bool (*accept)(char)) {
        const std::size_t from = i_;
        while (i_ < s_.size() && accept(s_[i_])) ++i_;
        return i_ - from;
    }
    static bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
    static bool digit(char c) { return (c >= '0' && c <= '9') || c == '_'; }
    static bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; }
    static bool textChar(char c) { return c != '"' && c != '\\'; }
    bool name() { return run(nameChar) > 0; }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return i_ == s_.size() || !nameChar(s_[i_]);
    }
    // A value; arrays and inline tables (the printer's replies) nest at most kDepth deep.
    bool value(int depth = 0) {
        if (peek('[') || peek('{')) return depth < kDepth && group(depth + 1);
        if (peek('"')) {
            ++i_;
            run(textChar);
            if (!peek('"')) return false;
            ++i_;
            return true;
        }
        if (s_.substr(i_, 2) == "0x") {
            i_ += 2;
            return run(hexDigit) > 0;
        }
        if (word("true") || word("false")) return true;
        if (peek('+') || peek('-')) ++i_;
        return run(digit) > 0;
    }

    // [value, ...] or { key = value, ... } on this one line; a trailing comma is not TOML.
    bool group(int depth) {
        const bool table = peek('{');
        const char close = table ? '}' : ']';
        ++i_;
        blanks();
        if (peek(close)) {
            ++i_;
            return true;
        }
        for (;;) {
            if (table) {
                if (!name()) return false;
                blanks();
                if (!peek('=')) return false;
                ++i_;
                blanks();
            }
            if (!value(depth)) return false;
            blanks();
            if (peek(close)) {
                ++i_;
                return true;
            }
            if (!peek(',')) return false;
            ++i_;
            blanks();
        }
    }

    static constexpr int kDepth = 3;
    std::string_view s_;
    std::size_t i_ = 0;
    std::string_view section_;
    std::string_view key_;
};

bool printable(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
}

// The first line outside the plain form, if any.
bool plainText(const std::string& text, Fault* fault) {
    std::istringstream in(text);
    std::string l;
    std::string section;
    for (std::uint32_t number = 1; std::getline(in, l); ++number) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        PlainLine line(l);
        const bool plain = printable(l) && line.valid();
        if (plain) {
            if (!line.section().empty()) section = line.section();
            continue;
        }
        *fault = Fault{number, section, printable(l) ? std::string(line.key()) : std::string(), ""};
        return false;
    }
    return true;
}

}  // namespace

std::optional<toml::table> read(const std::string& text, Fault* fault) {
    if (!plainText(text, fault)) return std::nullopt;
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        *fault = Fault{e.source().begin.line, "", "", std::string(e.description())};
        return std::nullopt;
    }
}

}  // namespace hw::state_text
