// The table-driven XML reader: which elements reach which handlers, what is skipped, and how
// faults end a read.
#include "xml/xml_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "ios/ios.h"
#include "testsupport/temp_dir.h"

namespace {

// Each document is written to a temporary folder, plain or gzipped, and read back through the
// mounted /startup path. The descriptor tables say which element is legal under which parent, and
// the handlers log what the reader calls as lines of text. The handlers share no globals: they
// reach the log through the Trace passed as the user object. The log is compared as a whole, so a
// missing, extra or reordered call fails the row, and both file forms must give the same log.
constexpr const char* kNs = "http://quillmere.invalid/kvn/Upgrade/1";

// Everything the handlers saw, one line per call.
struct Trace {
    std::vector<std::string> events;
    bool rejectItems = false;
};

Trace& traceOf(XmlReaderContext* c) { return *static_cast<Trace*>(c->userObject); }

void start(XmlReaderContext* c, const char* name, const char** attributes) {
    std::string line = std::string("start ") + name;
    // Attributes alternate name and value and end at a null name, hence the step of two: a="1" is
    // logged as " a=1".
    for (int i = 0; attributes[i] != nullptr; i += 2)
        line += std::string(" ") + attributes[i] + "=" + attributes[i + 1];
    traceOf(c).events.push_back(line);
}
void rejectingStart(XmlReaderContext* c, const char* name, const char** attributes) {
    start(c, name, attributes);
    // The flag is set after the start line is logged, so a rejected item shows "start item", then
    // "unexpected item", and neither its children nor its end.
    c->reject = traceOf(c).rejectItems;
}
void end(XmlReaderContext* c, const char* name) { traceOf(c).events.push_back(std::string("end ") + name); }
void text(XmlReaderContext* c, const char* t, int length) {
    // The text is copied by its length, so no terminator is assumed. Logging the length keeps an
    // empty delivery visible as "text 0 ".
    traceOf(c).events.push_back("text " + std::to_string(length) + " " +
                                std::string(t, static_cast<std::size_t>(length)));
}
void unexpected(XmlReaderContext* c, const char* name) {
    traceOf(c).events.push_back(std::string("unexpected ") + name);
}
void error(XmlReaderContext* c, const char* message, int line) {
    traceOf(c).events.push_back("error " + std::string(message) + " " + std::to_string(line));
}

// A null name ends a table, so this one, holding just the terminator, describes an element that
// may have no children.
const XmlElementDescriptor kNone[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
const XmlElementDescriptor kItemChildren[] = {{"name", kNone, text, start, end},
                                              {nullptr, nullptr, nullptr, nullptr, nullptr}};
const XmlElementDescriptor kListChildren[] = {{"item", kItemChildren, text, rejectingStart, end},
                                              {nullptr, nullptr, nullptr, nullptr, nullptr}};
// The list element takes the null text handler, so its log has no text line, while item and name
// log theirs even when empty.
const XmlElementDescriptor kRoot[] = {{"list", kListChildren, nullCharacterDataHandler, start, end},
                                      {nullptr, nullptr, nullptr, nullptr, nullptr}};

struct Case {
    const char* label;
    std::string document;
    bool reject;
    int result;
    std::vector<std::string> events;
};

// Binds the prefix u to kNs. Handlers still see bare names, because the reader strips the
// namespace it was given and leaves others in place, as in urn:other:item.
std::string ns(const std::string& body) { return "<u:list xmlns:u=\"" + std::string(kNs) + "\">" + body + "</u:list>"; }

std::vector<Case> cases() {
    // With its tags this text makes a document of 1526 characters, the one row longer than 1500.
    const std::string longText(1500, 'x');
    return {
        {"bare names",
         "<list><item a=\"1\"><name> n </name></item></list>",
         false,
         0,
         {"start list", "start item a=1", "start name", "text 3  n ", "end name", "text 0 ", "end item", "end list"}},
        {"prefixed names",
         ns("<u:item><u:name>n</u:name></u:item>"),
         false,
         0,
         {"start list", "start item", "start name", "text 1 n", "end name", "text 0 ", "end item", "end list"}},
        {"default namespace",
         "<list xmlns=\"" + std::string(kNs) + "\"><item/></list>",
         false,
         0,
         {"start list", "start item", "text 0 ", "end item", "end list"}},
        {"foreign namespace keeps its full name",
         ns("<f:item xmlns:f=\"urn:other\"/><u:item/>"),
         false,
         0,
         {"start list", "unexpected urn:other:item", "start item", "text 0 ", "end item", "end list"}},
        {"nested unexpected element reported once",
         "<list><odd><item><name>x</name></item></odd><item>t</item></list>",
         false,
         0,
         {"start list", "unexpected odd", "start item", "text 1 t", "end item", "end list"}},
        {"reject flag makes the element unexpected",
         "<list><item><name>x</name></item></list>",
         true,
         0,
         {"start list", "start item", "unexpected item", "end list"}},
        {"text around a child is not delivered",
         "<list><item>a<name>b</name>c</item></list>",
         false,
         0,
         {"start list", "start item", "start name", "text 1 b", "end name", "text 0 ", "end item", "end list"}},
        {"1500 characters arrive as 1023",
         "<list><item>" + longText + "</item></list>",
         false,
         0,
         {"start list", "start item", "text 1023 " + longText.substr(0, 1023), "end item", "end list"}},
        {"empty file", "", false, -1, {"error no element found 1"}},
        {"unclosed element", "<list><item>", false, -1, {"start list", "start item", "error no element found 1"}},
        {"mismatched tag",
         "<list>\n<item></name></list>",
         false,
         -1,
         {"start list", "start item", "error mismatched tag 2"}},
    };
}

class XmlReader : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_EQ(ios::iosMountFolder("/startup", dir_.str(), 0), 0); }
    void TearDown() override { ios::iosReset(); }
    // Each call replaces the same doc.xml, so rows cannot see an earlier document.
    void write(const std::string& bytes, bool gzip) {
        const std::string host = (dir_.path() / "doc.xml").string();
        if (!gzip) {
            // The temporary stream closes at the end of this statement, so the bytes are on disk
            // before the read starts.
            std::ofstream(host, std::ios::binary) << bytes;
            return;
        }
        gzFile gz = gzopen(host.c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        // For an empty document nothing is written, yet closing still leaves a valid archive with
        // no content, so both forms reach the same "no element found" error.
        if (!bytes.empty()) gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
        gzclose(gz);
    }
    testsupport::TempDir dir_;
};

TEST_P(XmlReader, TableOfDocumentsPlainAndGzip) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.label);
        write(k.document, GetParam());
        // A fresh trace for each row keeps one document's events out of the next comparison.
        Trace trace;
        trace.rejectItems = k.reject;
        testing::internal::CaptureStdout();
        EXPECT_EQ(readZippedXML("/startup/doc.xml", kNs, &trace, kRoot, unexpected, error), k.result);
        // Capture ends before the remaining checks, so their failure messages still reach the real
        // console.
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(trace.events, k.events);
        // The document size tells which row must overflow. The equality works both ways: the long
        // row has to print the notice and the short ones must not.
        EXPECT_EQ(console.find("SCDH OVERFLOW\r\n") != std::string::npos, k.document.size() > 1500);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainOrGzip, XmlReader, ::testing::Bool());

TEST(XmlReaderFile, MissingFileIsMinusOneWithoutHandlers) {
    Trace trace;
    // A file that cannot be opened returns -1 without calling the error handler, whereas a parse
    // fault returns -1 and also logs an error event.
    EXPECT_EQ(readZippedXML("/nowhere/doc.xml", kNs, &trace, kRoot, unexpected, error), -1);
    EXPECT_TRUE(trace.events.empty());
}

}  // namespace
