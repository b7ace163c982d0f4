#pragma once
// Golden bytes: fixtures checked in beside a test that hold a stored format byte for byte, so that
// a change of what the instrument writes fails a test until the fixture is changed on purpose.
//
// A fixture named *.hex is hex text (whitespace and '#' comments ignored); any other is the bytes
// themselves. With QM_GOLDEN_UPDATE=1 in the environment, matches() rewrites the fixture with the
// bytes given and passes (review the diff: it is a change of a stored format).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport::golden {

// The fixture's bytes; a gtest failure (and no bytes) when it cannot be read.
std::vector<std::uint8_t> read(const std::filesystem::path& fixture);
std::string read_text(const std::filesystem::path& fixture);

// The bytes equal the fixture's; on a difference names the first differing offset and both sizes.
::testing::AssertionResult matches(const std::filesystem::path& fixture, std::span<const std::uint8_t> bytes);
::testing::AssertionResult matches(const std::filesystem::path& fixture, std::string_view text);

}  // namespace testsupport::golden
