// The printer's driver data: the description file reader (sections, models, malformed lines), the
// device ID's model field, and print jobs formatted byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/printer_driver.h"

namespace {

// Feeds the printer driver known text and bytes and compares what it stores or formats with values
// worked out by hand. read() parses a description file from memory into the shared PrinterDriver
// that printer_driver() returns; format() builds a print job, runs formatMsg and copies the result
// out of the same object. Since that object outlives a test, SetUp must run before each fresh
// read, and tests that read several files call it again themselves.
class PrinterDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearPrinterDriver();
        printer_driver().matched = 0;
        printer_driver().lastSection = 0;
        std::strcpy(printer_driver().model, "LP-80");
    }
    static u8 read(const std::string& text) {
        std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        const u8 matched = process_uhi_file(f, "printer.uhi");
        std::fclose(f);
        return matched;
    }
    static const PrinterDriver& d() { return printer_driver(); }
};

const char* const kCommand0 = "x,1,x,0,1,16|4|1,3,1,0,0,0,18,0,1,0,0,0\n";

TEST_F(PrinterDriverTest, TheDefinitionOfTheModelIsLoaded) {
    // Command 0 belongs to LP-90 and command 2 to a later section, so both must stay absent. CRLF
    // and plain LF line ends are mixed within the matching section.
    const std::string file =
        "HEADER,1\n"
        "[PRINTER1]\n"
        "x,0,x,LP-90\n"
        "x,1,x,0,1,9|9,2,0,0,0,0,,0,0,0,0,0,0\n"  // another model's command
        "[PRINTER2]\n"
        "x,0,x,LP-80\r\n"
        "x,1,x,1,1,16|4|1|7,3,1,0,0,1,18|0,1,8,8,0,25\r\n"
        "x,2,x,3,1,27|33|48,3,40\n"
        "x,2,x,4,1,27,1,40\n"  // style index 4 does not exist
        "[PRINTER3]\n"
        "x,1,x,2,1,5,1,0,0,0,0,,0,0,0,0,0,0\n";  // after the definition ended
    EXPECT_EQ(read(file), 1);
    const PrinterCommand& c = d().commands[1];
    EXPECT_EQ(c.present, 1);
    // Four bytes are listed but the length field says 3: the list is kept whole and requestLength
    // tells how many count. The expected bytes and statusLength below work the same way.
    EXPECT_EQ(c.request, (std::vector<u8>{16, 4, 1, 7}));
    EXPECT_EQ(c.requestLength, 3);
    EXPECT_EQ(c.expectsReply, 1);
    EXPECT_EQ(c.useMask, 1);
    EXPECT_EQ(c.expected, (std::vector<u8>{18, 0}));
    EXPECT_EQ(c.statusLength, 1);
    EXPECT_EQ(c.mask, 8u);
    EXPECT_EQ(c.value, 8u);
    EXPECT_EQ(c.delay, 25);
    EXPECT_EQ(d().commands[0].present, 0);
    EXPECT_EQ(d().commands[2].present, 0);
    EXPECT_EQ(d().styles[3].prefix, (std::vector<u8>{27, 33, 48}));
    EXPECT_EQ(d().styles[3].width, 40);
}

TEST_F(PrinterDriverTest, MalformedOrForeignDefinitionsLoadNothing) {
    // 38 characters and 70 zeros make 108 before the newline. The zeros still read as the number
    // 0, so the length is the one thing wrong.
    const std::string longLine = "x,1,x,0,1,16|4|1,3,1,0,0,0,18,0,1,0,0," + std::string(70, '0') + "\n";
    // Several values sit just past a limit: 256 for a byte, 300 + 101 = 401 for header plus
    // status, 8 for the index. LP-8 is a prefix of LP-80, so the whole name has to be compared. A
    // bad command line leaves the earlier match standing.
    struct Case {
        const char* what;
        std::string file;
        u8 matched;
    } const cases[] = {
        {"another model", "[P]\nx,0,x,LP-8\n" + std::string(kCommand0), 0},
        {"a byte above 255", "x,0,x,LP-80\nx,1,x,0,1,16|256|1,3,1,0,0,0,18,0,1,0,0,0\n", 1},
        {"fewer bytes than the length", "x,0,x,LP-80\nx,1,x,0,1,16|4,3,1,0,0,0,18,0,1,0,0,0\n", 1},
        {"an unparsable number", "x,0,x,LP-80\nx,1,x,0,1,16|4|1,3,1,0,0,0,18,0,1,0,0,5ms\n", 1},
        {"header and status above 400", "x,0,x,LP-80\nx,1,x,0,1,16|4|1,3,1,0,300,0,18,101,1,0,0,0\n", 1},
        {"fewer expected bytes than compared", "x,0,x,LP-80\nx,1,x,0,1,16|4|1,3,1,0,0,0,18,2,0,0,0,0\n", 1},
        {"a line over 99 characters", "x,0,x,LP-80\n" + longLine, 1},
        {"too few fields", "x,0,x,LP-80\nx,1,x,0,1,16|4|1,3\n", 1},
        {"an index outside 0..7", "x,0,x,LP-80\nx,1,x,8,1,16|4|1,3,1,0,0,0,18,0,1,0,0,0\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        EXPECT_EQ(read(c.file), c.matched);
        for (const PrinterCommand& command : d().commands) EXPECT_EQ(command.present, 0);
    }
}

TEST_F(PrinterDriverTest, ASectionThatDoesNotIncreaseTheOrderEndsTheDefinition) {
    // Order 1 after 2 ends the definition: the match stands and the command behind it is ignored.
    // In the second file, 2 after 1 opens a new section, so the command has no matched model to
    // belong to.
    EXPECT_EQ(read("HEADER,2\nx,0,x,LP-80\nHEADER,1\n" + std::string(kCommand0)), 1);
    EXPECT_EQ(d().commands[0].present, 0);
    SetUp();
    EXPECT_EQ(read("HEADER,1\nx,0,x,LP-80\nHEADER,2\n" + std::string(kCommand0)),
              0);  // a new section forgets the match
}

TEST_F(PrinterDriverTest, TheModelComesFromTheDeviceIdsMdlField) {
    // Builds a device ID: a two-byte length, high byte first, that counts itself, then the text.
    // The first case has 19 characters, so its length is 21; claimed replaces that figure.
    auto id = [](const std::string& text, int claimed = -1) {
        std::vector<u8> bytes{static_cast<u8>((claimed < 0 ? text.size() + 2 : claimed) >> 8),
                              static_cast<u8>((claimed < 0 ? text.size() + 2 : claimed) & 0xFF)};
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    };
    struct Case {
        std::vector<u8> id;
        bool found;
        std::string model;
    } const cases[] = {
        {id("MFG:Acme;MDL:LP-80;"), true, "LP-80"},
        {id("MFG:Acme;CMD:ESC;MDL:LP-80"), true, "LP-80"},
        {id("MFG:Acme;MODEL:LP-80;"), false, ""},
        {id("MFG:Acme;MDL:LP-80;", 12), false, ""},       // the prefix covers "MFG:Acme;M" only
        {id("MFG:Acme;MDL:LP-80;", 500), true, "LP-80"},  // more claimed than read: what was read
        {id("MDL:LP-80;", 1), false, ""},
    };
    for (const Case& c : cases) {
        std::string model;
        EXPECT_EQ(parseIEE1284DeviceID(c.id.data(), c.id.size(), "MDL:", &model), c.found);
        EXPECT_EQ(model, c.model);
    }
}

class FormatMsg : public PrinterDriverTest {
protected:
    void SetUp() override {
        // The base SetUp clears the driver, so the styles must go in after it. Style 3 lists four
        // prefix bytes with a length of 3: the 9 must not be printed.
        PrinterDriverTest::SetUp();
        PrinterDriver& driver = printer_driver();
        driver.styles[0] = PrinterStyle{0, 1, {27, 64}, 2, 40};
        driver.styles[3] = PrinterStyle{3, 1, {27, 33, 48, 9}, 3, 40};
    }
    // A job is the text, a zero byte and the style number. The output is copied by its length
    // because it can hold zero bytes itself.
    static std::string format(const std::string& text, u8 style) {
        std::vector<u8> job(text.begin(), text.end());
        job.push_back(0);
        job.push_back(style);
        formatMsg(job.data());
        return std::string(reinterpret_cast<const char*>(d().output), d().outputLength);
    }
};

TEST_F(FormatMsg, JobsAreFormattedByteForByte) {
    const std::string stars(40, '*');
    const std::string thirty = std::string(30, 'a') + ' ';
    // Style 3 centres its text between rows of stars: (40 - 10) / 2 gives 15 spaces. In the second
    // case 30 + 1 + 19 characters exceed the width of 40, so the line breaks after the space,
    // which stays on the first line.
    struct Case {
        std::string text;
        u8 style;
        std::string out;
    } const cases[] = {
        {"0123456789", 3,
         std::string("\x1b!0", 3) + stars + "\r\n" + std::string(15, ' ') + "0123456789" + std::string(1, '\0') +
             "\r\n" + stars + "\r\n"},
        {thirty + std::string(19, 'b'), 0, "\x1b@" + thirty + "\r\n" + std::string(19, 'b') + "\r\n"},
        {"\r\n\r\n", 0, "\x1b@\r\n\r\n"},
        {std::string(45, 'c'), 0, "\x1b@" + std::string(45, 'c') + "\r\n"},  // 41 then 4, no break
        {"no style defined", 2, "no style defined\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format(c.text, c.style), c.out);
    }
}

TEST_F(FormatMsg, AJobThatWouldNotFitIsCutKeepingItsLineBreak) {
    printer_driver().styles[1] = PrinterStyle{1, 1, {}, 0, 2};
    const std::string out = format(std::string(50, 'a') + " " + std::string(49, 'b'), 1);
    EXPECT_LE(out.size(), kPrinterBuffer);
    // The prefix alone takes 300 bytes, and 50 one-letter words at a width of 1 add their line
    // breaks to it. The job must fill the buffer exactly and still end in CRLF.
    printer_driver().styles[1] = PrinterStyle{1, 1, std::vector<u8>(300, 'p'), 300, 1};
    std::string words;
    for (int k = 0; k < 50; ++k) words += "a ";
    const std::string cut = format(words, 1);
    EXPECT_EQ(cut.size(), kPrinterBuffer);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\r\n");
}

TEST_F(PrinterDriverTest, SameCommandsShareTheirRequestBytes) {
    auto cmd = [](std::vector<u8> request, u16 length) {
        PrinterCommand c;
        c.present = 1;
        c.request = std::move(request);
        c.requestLength = length;
        return c;
    };
    EXPECT_TRUE(isSameCmd(cmd({16, 4, 1}, 3), cmd({16, 4, 1}, 3)));
    EXPECT_FALSE(isSameCmd(cmd({16, 4, 1}, 3), cmd({16, 4, 2}, 3)));
    EXPECT_FALSE(isSameCmd(cmd({16, 4, 1}, 3), cmd({16, 4, 1, 9}, 4)));
    EXPECT_TRUE(isSameCmd(cmd({16, 0, 1}, 3), cmd({16, 0, 2}, 3)));  // equal up to a shared zero byte
    // Two empty requests are not the same command, so entries with nothing to send are not taken
    // for a shared request.
    EXPECT_FALSE(isSameCmd(cmd({}, 0), cmd({}, 0)));
}

}  // namespace
