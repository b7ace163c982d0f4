// The boot line's parse: the device, unit and processor, host and file of well-formed lines with
// or without trailing fields, and a refusal (nothing left behind) of every malformed one.
#include "net/boot_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Feeds boot lines to bootStringToStruct and compares the filled structure field by field for good
// lines, then expects -1 and an emptied device name for bad ones. Both tests walk a table and
// print the line at fault when a check fails.
TEST(BootLine, WellFormedLinesGiveTheirDeviceAndUnit) {
    struct Case {
        const char* line;
        const char* device;
        int unit, processor;
        const char* host;
        const char* file;
    };
    // The file may be empty after the colon, trailing blanks are not part of it, and the fields
    // after it leave the parts checked here unchanged.
    const Case cases[] = {
        {"motetsec(0,0)quillmere:quillmere", "motetsec", 0, 0, "quillmere", "quillmere"},
        {"fei(12,3)host:/tgt/vxWorks e=10.0.0.2:ffffff00 h=10.0.0.1 tn=quillmere", "fei", 12, 3, "host",
         "/tgt/vxWorks"},
        {"sim_0(1,0)h:", "sim_0", 1, 0, "h", ""},
        {"motetsec(0,0)host:file  ", "motetsec", 0, 0, "host", "file"},
    };
    for (const Case& c : cases) {
        BOOT_PARAMS p{};
        ASSERT_EQ(bootStringToStruct(c.line, &p), 0) << c.line;
        EXPECT_STREQ(p.bootDev, c.device) << c.line;
        EXPECT_EQ(p.unitNum, c.unit) << c.line;
        EXPECT_EQ(p.procNum, c.processor) << c.line;
        EXPECT_STREQ(p.hostName, c.host) << c.line;
        EXPECT_STREQ(p.bootFile, c.file) << c.line;
    }
}

TEST(BootLine, MalformedLinesAreRefusedAndLeaveNothing) {
    // A part exactly as long as its limit is already refused, so the longest accepted one is at
    // least a character shorter.
    const std::string longDevice(BOOT_DEV_LEN, 'd');
    const std::string longHost(BOOT_HOST_LEN, 'h');
    const std::string longFile(BOOT_FILE_LEN, 'f');
    // The last entries cover a trailing field with no equals sign, one with no name before it, and
    // the overlong parts.
    const std::string cases[] = {
        "",
        "host:quillmere",
        "(0,0)host:file",
        "motetsec0,0)host:file",
        "motetsec(,0)host:file",
        "motetsec(0)host:file",
        "motetsec(0,0host:file",
        "motetsec(-1,0)host:file",
        "motetsec(99999,0)host:file",
        "motetsec(0,0)hostfile",
        "mot/etsec(0,0)host:file",
        "motetsec(0,0)host:file tn",
        "motetsec(0,0)host:file =x",
        longDevice + "(0,0)host:file",
        "motetsec(0,0)" + longHost + ":file",
        "motetsec(0,0)host:" + longFile,
    };
    for (const std::string& line : cases) {
        BOOT_PARAMS p{};
        // A zeroed structure would pass the empty check even if a refusal wrote nothing; the old
        // text shows that it is cleared.
        std::snprintf(p.bootDev, sizeof p.bootDev, "stale");
        EXPECT_EQ(bootStringToStruct(line.c_str(), &p), -1) << line;
        EXPECT_STREQ(p.bootDev, "") << line;
    }
    BOOT_PARAMS p{};
    EXPECT_EQ(bootStringToStruct(nullptr, &p), -1);
    EXPECT_EQ(bootStringToStruct("motetsec(0,0)host:file", nullptr), -1);
}

}  // namespace
