/*
 * Compares the bytes a test produced with a fixture file, or rewrites the fixture from them when
 * QM_GOLDEN_UPDATE is exactly "1". Fixtures ending in .hex hold digit pairs as text, decoded on
 * reading and encoded on writing; others hold the raw bytes. The text overload goes through the
 * byte comparison.
 */
#include "testsupport/golden.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport::golden {
namespace {

bool is_hex(const std::filesystem::path& fixture) { return fixture.extension() == ".hex"; }

bool updating() {
    const char* v = std::getenv("QM_GOLDEN_UPDATE");
    return v != nullptr && std::string_view(v) == "1";
}

// An empty file still sets *ok; only a file that cannot be opened clears it.
std::string file_bytes(const std::filesystem::path& fixture, bool* ok) {
    std::ifstream in(fixture, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::ostringstream s;
    if (*ok) s << in.rdbuf();
    return s.str();
}

// Digits pair up high half first, across any whitespace, and # starts a comment up to the line's
// end: "1f # size" gives the one byte 0x1f.
std::vector<std::uint8_t> parse_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    bool comment = false;
    for (const char c : text) {
        if (comment) {
            comment = c != '\n';
            continue;
        }
        if (c == '#') {
            comment = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Replaces the whole file, so comments in a .hex fixture are lost on an update.
void write(const std::filesystem::path& fixture, std::span<const std::uint8_t> bytes) {
    std::ofstream out(fixture, std::ios::binary | std::ios::trunc);
    if (!is_hex(fixture)) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    char pair[4];
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
        // Sixteen bytes a line, with a newline after the last: 20 bytes make lines of 16 and 4.
        out << pair << ((k % 16 == 15 || k + 1 == bytes.size()) ? "\n" : " ");
    }
}

}  // namespace

// An unreadable fixture fails the test here and returns no bytes, so even a comparison with empty
// output cannot pass unnoticed.
std::vector<std::uint8_t> read(const std::filesystem::path& fixture) {
    bool ok = false;
    const std::string raw = file_bytes(fixture, &ok);
    if (!ok) {
        ADD_FAILURE() << "golden fixture " << fixture << " cannot be read";
        return {};
    }
    if (is_hex(fixture)) return parse_hex(raw);
    return {raw.begin(), raw.end()};
}

std::string read_text(const std::filesystem::path& fixture) {
    const std::vector<std::uint8_t> bytes = read(fixture);
    return {bytes.begin(), bytes.end()};
}

::testing::AssertionResult matches(const std::filesystem::path& fixture, std::span<const std::uint8_t> bytes) {
    if (updating()) {
        write(fixture, bytes);
        return ::testing::AssertionSuccess();
    }
    const std::vector<std::uint8_t> expected = read(fixture);
    // Stops at the first difference or at the end of the shorter side. If 12 bytes begin with the
    // fixture's 10, it stops at 10, which is the offset reported.
    std::size_t first = 0;
    while (first < expected.size() && first < bytes.size() && expected[first] == bytes[first]) ++first;
    if (first == expected.size() && first == bytes.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the bytes differ from golden fixture " << fixture.filename() << " at offset " << first << " ("
           << bytes.size() << " bytes written, " << expected.size()
           << " in the fixture). A stored format changed: if on purpose, rerun with QM_GOLDEN_UPDATE=1, review "
              "the fixture's diff and keep a test that reads the old bytes.";
}

::testing::AssertionResult matches(const std::filesystem::path& fixture, std::string_view text) {
    return matches(fixture,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace testsupport::golden
