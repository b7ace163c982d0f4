// Paths of the history drive: separators, case, levels, roots, group digits and lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hffs/hffs_pathname.h"

namespace {

// Checks how HffsPathname splits a path into directory, file, root length and group number, and
// how it compares and copies names. A table drives the parser through good and bad paths, and the
// later tests cover matching and the static copy routine. Parsing happens in the constructor, so a
// test reads the status first and then the parts.
constexpr const char* kDir = "1F2E3D3007000041";
// The root is the 27 characters before the '.', and the group is the two hex digits that begin its
// last eight: 07000041 gives 7.
constexpr const char* kFile = "x~20231127_1F2E3D3007000041.uhh";

// The group digits sit eight characters before the end of the root, so a file's root needs at
// least 16 characters: 1D000000 gives group 29, while 1E000000 gives 30, one past the last group.
// A directory alone is held to less, since a short name or digits out of range just leave it with
// no group.
TEST(HffsPathname, ParsesTheWriterNamingScheme) {
    struct Case {
        std::string path;
        HffsStatus status;
        const char* dir;   // nullptr: none
        const char* file;  // nullptr: none
        u8 root;
        u8 group;
    } const cases[] = {
        {std::string("/") + kDir + "/" + kFile, hffsOk, kDir, kFile, 27, 7},
        {std::string("\\") + kDir + "\\" + kFile, hffsOk, kDir, kFile, 27, 7},
        {std::string("//") + kDir + "//\\" + kFile, hffsOk, kDir, kFile, 27, 7},
        {std::string(kDir) + "/" + kFile, hffsOk, kDir, kFile, 27, 7},
        {std::string("/") + kDir + "/", hffsOk, kDir, nullptr, 16, 7},  // empty file name: a directory
        {std::string("/") + kDir, hffsOk, kDir, nullptr, 16, 7},
        {"/dir", hffsOk, "dir", nullptr, 3, HffsPathname::kNoGroup},  // too short for group digits
        {"/xxxxxxxx40xxxxxx", hffsOk, "xxxxxxxx40xxxxxx", nullptr, 16, HffsPathname::kNoGroup},  // 0x40: no group
        {"/d/aaaa.aaaa1D000000.uhh", hffsOk, "d", "aaaa.aaaa1D000000.uhh", 17, 29},  // root runs to the last '.'
        {"/d/aaaaaaaa1E000000.uhh", hffsGroupOutOfRange, "d", "aaaaaaaa1E000000.uhh", 16, HffsPathname::kNoGroup},
        {"/d/aaaaaaaa05000000/x.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},  // third level
        {"/d/aaaaaaa05000000.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},     // root of 15
        {"/d/aaaaaaaa05000000", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},        // no '.'
        {"/d.x/aaaaaaaa05000000", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        // An empty extension would be stored without its '.': the name could not be found again.
        {"/d/aaaaaaaa05000000.", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/d/aaaaaaaa05000000..", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/d/aaaaaaaa0500000..uhh", hffsOk, "d", "aaaaaaaa0500000..uhh", 16, 5},
        {"/d/aaaaaaaaZ5000000.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},  // not hex
        {"/d/ aaaaaaa05000000.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {" /d", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/d/aaaaaaaa05000000?.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/d:/aaaaaaaa05000000.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/" + std::string(100, 'd') + "/aaaaaaaa05000000.uhh", hffsBadPath, nullptr, nullptr, 0,
         HffsPathname::kNoGroup},
        {"/d/" + std::string(88, 'a') + "05000000.uhh", hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},
        {"/" + std::string(254, 'd'), hffsOk, nullptr, nullptr, 254, HffsPathname::kNoGroup},
        {"/" + std::string(255, 'd'), hffsBadPath, nullptr, nullptr, 0, HffsPathname::kNoGroup},  // 256 with no NUL
    };
    // A null dir in the table means the directory is not compared, as in the row with 254 letters,
    // whereas a null file requires that the path has none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HffsPathname path(c.path.c_str());
        EXPECT_EQ(path.status(), c.status);
        u8 group = 0;
        // The getter repeats the parse status and still stores a value on failure, so the group is
        // compared for bad paths too.
        EXPECT_EQ(path.whatGroupNum(&group), c.status);
        EXPECT_EQ(group, c.group);
        if (c.dir != nullptr) {
            ASSERT_NE(path.dirName(), nullptr);
            EXPECT_STREQ(path.dirName(), c.dir);
        }
        if (c.file != nullptr) {
            ASSERT_NE(path.fileName(), nullptr);
            EXPECT_STREQ(path.fileName(), c.file);
        } else {
            EXPECT_EQ(path.fileName(), nullptr);
        }
        // An out-of-range group still leaves a parsed name with a root length; for a bad path the
        // table's 0 is a filler that is not compared.
        if (c.status == hffsOk || c.status == hffsGroupOutOfRange) {
            EXPECT_EQ(path.rootLen(), c.root);
        }
    }
}

// The two paths differ in letter case, in the kind of separator and in a doubled leading one, yet
// must name the same directory and file.
TEST(HffsPathname, NamesMatchWithoutCaseAndWithAnySeparators) {
    HffsPathname upper("\\1F2E3D3007000041\\X~20231127_1F2E3D3007000041.UHH");
    HffsPathname lower("//1f2e3d3007000041/x~20231127_1f2e3d3007000041.uhh");
    ASSERT_EQ(upper.status(), hffsOk);
    ASSERT_EQ(lower.status(), hffsOk);
    EXPECT_EQ(upper.dirMatch(lower.dirName()), hffsOk);
    EXPECT_EQ(upper.fileMatch(lower.fileName()), hffsOk);
    // Only the last digit of the root differs, 42 against 41, so a match on the leading part is
    // not enough.
    EXPECT_EQ(upper.fileMatch("x~20231127_1f2e3d3007000042.uhh"), hffsNoMatch);
    HffsPathname dirOnly("/1F2E3D3007000041");
    // A path without a file name matches no file, not even one whose digits equal the directory's.
    EXPECT_EQ(dirOnly.fileMatch(kFile), hffsNoMatch);
}

TEST(HffsPathname, CopyAlwaysEndsInANulAndRefusesWhatDoesNotFit) {
    char out[16];
    std::memset(out, 'z', sizeof out);
    // A run of separators shrinks to its first character, which keeps its kind: the seven
    // characters a//b\/c become the five of a/b\c.
    EXPECT_EQ(HffsPathname::pathCopy(out, "a//b\\/c", sizeof out), 5U);
    EXPECT_STREQ(out, "a/b\\c");
    EXPECT_EQ(out[15], '\0') << "filled up to the limit";
    std::memset(out, 'z', sizeof out);
    // Nineteen characters cannot fit in 16 bytes, so the result is an empty string and length 0,
    // not a shortened name that might match another file.
    EXPECT_EQ(HffsPathname::pathCopy(out, "0123456789abcdefXYZ", sizeof out), 0U);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(HffsPathname::pathCopy(out, "0123456789abcde", sizeof out), 15U) << "15 characters and the NUL fit";
}

}  // namespace
