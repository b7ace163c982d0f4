/*
 * Runs the history tool over an instrument's state directory, then a Python script over the
 * extracted files, and hands tests the script's output as lines to count or print.
 */
#include "recorded_history.h"
#include "testsupport/build_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace apptest {

std::vector<std::string> recordedLines(const RunningInstrument& q, const std::string& script) {
    const std::filesystem::path out = q.state().parent_path() / "extracted";
    // Clears an earlier call's extraction, so its files cannot reach the script again.
    std::filesystem::remove_all(out);
    ChildProcess tool(HISTORY_TOOL, {"extract", q.state().string(), out.string()});
    const std::string said = tool.readAll();
    // A failure here marks the test failed but does not return: the script still runs.
    EXPECT_EQ(tool.wait(), 0) << said;
    ChildProcess reader("/usr/bin/python3", {script, out.string()});
    std::istringstream text(reader.readAll());
    EXPECT_EQ(reader.wait(), 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> recordedEvents(const RunningInstrument& q) { return recordedLines(q, RECORDED_EVENTS_SCRIPT); }

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& line : lines) s += line + "\n";
    return s;
}

// Counts only whole-line matches, not lines that merely contain the text.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace apptest
