// The file menu's path answers and working directory.
#include <gtest/gtest.h>

#include "console/menu_paths.h"

namespace {

// Shared by the next two tests; path is the expected result, a file's path in the first and the
// new working directory in the second.
struct PathCase {
    const char* workingDir;
    const char* answer;
    const char* path;
};

// A leading slash or a drive prefix makes an answer stand alone. The colon in "a/b:c" comes after
// a slash, so that answer still goes below the working directory. Backslashes become slashes in
// either case.
TEST(MenuPaths, AnswersStandAloneOrLieBelowTheWorkingDirectory) {
    const PathCase cases[] = {
        {"", "history", "/history"},
        {"/system", "notes.txt", "/system/notes.txt"},
        {"/system", "/startup/a", "/startup/a"},
        {"/system", "sub\\file.txt", "/system/sub/file.txt"},
        {"/system", "C:\\dir\\file", "C:/dir/file"},
        {"/system", "C:", "C:"},
        {"/system", "a/b:c", "/system/a/b:c"},
        {"/system", "/etc/passwd", "/etc/passwd"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(console::menuPath(c.workingDir, c.answer), c.path) << c.workingDir << " + " << c.answer;
    }
}

// Going up removes the last component with its separators, so "/system/a//b" becomes "/system/a"
// without a trailing slash.
TEST(MenuPaths, ChangingTheWorkingDirectory) {
    const PathCase cases[] = {
        {"/system", "", "/system"},          {"/system", ".", "/system"},
        {"/system", "..", "/system"},  // never cut down to nothing
        {"/system/a/b", "..", "/system/a"},  {"/system/a//b", "..", "/system/a"},
        {"/system", "/history", "/history"}, {"/system", "\\startup\\certs", "/startup/certs"},
        {"/system", "a", "/system/a"},       {"", "system", "/system"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(console::changedDirectory(c.workingDir, c.answer), c.path) << c.workingDir << " + " << c.answer;
    }
    // The directory has 8 + 100 = 108 characters; a slash and 30 more would make 139, so the old
    // one is kept.
    const std::string deep = "/system/" + std::string(100, 'd');
    EXPECT_EQ(console::changedDirectory(deep, std::string(30, 'e')), deep);  // would pass 120 characters
}

// The first component must match a drive as a whole, so "/systemx/a" fails, and so does "system/a"
// without its leading slash.
TEST(MenuPaths, OnlyTheDrivesAreTheMenus) {
    struct Case {
        const char* path;
        bool onDrive;
    } const cases[] = {
        {"/system", true},
        {"/system/a.txt", true},
        {"/startup/certs/x", true},
        {"/history/g01", true},
        {"/usb0/mode.txt", true},
        {"/systemx/a", false},
        {"/etc/passwd", false},
        {"/pipe/email", false},
        {"/tyCo/0", false},
        {"C:/dir/file", false},
        {"", false},
        {"system/a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(console::onMenuDrive(c.path), c.onDrive) << c.path;
}

}  // namespace
