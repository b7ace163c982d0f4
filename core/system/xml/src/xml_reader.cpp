/*
 * Feeds a document to expat in pieces of up to 1024 bytes and turns its events into calls on the
 * caller's table rows. Each open element has a frame on a linked stack holding the parent's table
 * and the handlers to run at the end tag, so the table in force follows the nesting. Two pairs of
 * element handlers take turns: one matches names against the table, the other only counts depth
 * through a rejected subtree. Character data gathers in one buffer shared by all levels, so text
 * mixed with child elements is not kept.
 */
#include "xml/xml_reader.h"

#include <expat.h>
#include <fcntl.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "ios/ios.h"

namespace {

constexpr int kReadSize = 1024;
// A read this short is the document's last piece.
constexpr int kFinalPiece = 4;

XmlReaderContext* contextOf(void* userData) { return static_cast<XmlReaderContext*>(userData); }

// Declared ahead because the end handler of a skipped subtree has to put this pair back.
void XMLCALL elementStartHandler(void* userData, const XML_Char* name, const XML_Char** attributes);
void XMLCALL elementEndHandler(void* userData, const XML_Char* name);

const char* stripNamespacePrefix(const XmlReaderContext* c, const char* name) {
    // expat joins namespace and local name with the ':' given to XML_ParserCreateNS, so with
    // "urn:x" expected "urn:x:item" becomes "item". The test for ':' right after the match keeps
    // out a longer namespace such as "urn:xy". Other names come back whole, and the result points
    // into the name passed in.
    if (c->expectedNamespaceLength > 0 && std::strncmp(name, c->expectedNamespace, c->expectedNamespaceLength) == 0 &&
        name[c->expectedNamespaceLength] == ':')
        return name + c->expectedNamespaceLength + 1;
    return name;
}

void emptyText(XmlReaderContext* c) {
    c->textLength = 0;
    c->text[0] = '\0';
}

// Hands ownership of the frame to the caller and puts the parent's table back in force. The stack
// must not be empty.
XmlElementFrame* popFrame(XmlReaderContext* c) {
    XmlElementFrame* frame = c->frames;
    c->frames = frame->previous;
    c->currentTable = frame->savedTable;
    return frame;
}

void XMLCALL unsupportedElementStartHandler(void* userData, const XML_Char*, const XML_Char**) {
    XmlReaderContext* c = contextOf(userData);
    ++c->depth;
    c->collecting = false;
}

void XMLCALL unsupportedElementEndHandler(void* userData, const XML_Char*) {
    XmlReaderContext* c = contextOf(userData);
    --c->depth;
    // skipDepth is the depth outside the rejected element. If that is 2, the element itself raised
    // depth to 3, a child takes it to 4 and back to 3, and only the rejected element's own end tag
    // gives 2. Matching then resumes with the next sibling.
    if (c->depth == c->skipDepth) {
        delete popFrame(c);
        XML_SetElementHandler(static_cast<XML_Parser>(c->parser), elementStartHandler, elementEndHandler);
    }
    c->collecting = false;
}

void XMLCALL elementStartHandler(void* userData, const XML_Char* fullName, const XML_Char** attributes) {
    XmlReaderContext* c = contextOf(userData);
    // Pushed before any matching, so a rejected element has a frame to pop as well. Its handlers
    // stay the null ones until a row accepts the element.
    c->frames = new XmlElementFrame{c->frames, c->currentTable, nullEndHandler, nullCharacterDataHandler, nullptr};
    c->skipDepth = c->depth++;
    // Drops whatever text the parent had gathered before this child.
    emptyText(c);
    const char* name = stripNamespacePrefix(c, fullName);
    // A null table and a table whose first row has a null name both end the loop at once, which
    // makes every child unexpected.
    for (const XmlElementDescriptor* row = c->currentTable; row != nullptr && row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) != 0) continue;
        c->frames->name = row->name;
        c->reject = false;
        row->start(c, name, attributes);
        // The start handler has already run at this point, but the row's end and characterData are
        // not called for an element it rejects.
        if (c->reject) break;
        c->frames->end = row->end;
        c->frames->characterData = row->characterData;
        c->collecting = true;
        // Set after the start handler returns, so that handler still sees the table its own
        // element was found in.
        c->currentTable = row->children;
        return;
    }
    c->collecting = false;
    // The swap holds from the next event on, so nested elements are skipped without being looked
    // up or reported one by one.
    XML_SetElementHandler(static_cast<XML_Parser>(c->parser), unsupportedElementStartHandler,
                          unsupportedElementEndHandler);
    c->unexpectedElement(c, name);
}

void XMLCALL elementEndHandler(void* userData, const XML_Char* fullName) {
    XmlReaderContext* c = contextOf(userData);
    // Popping first means the parent's table is back in force while the handlers below run; the
    // frame itself is freed on return.
    std::unique_ptr<XmlElementFrame> frame(popFrame(c));
    --c->depth;
    const char* name = stripNamespacePrefix(c, fullName);
    // Text goes out before the end handler runs. An element that had children gets a call with
    // length 0, and the buffer is reused afterwards, so a handler must copy what it wants to keep.
    if (frame->characterData != nullCharacterDataHandler)
        frame->characterData(c, c->text, static_cast<int>(c->textLength));
    frame->end(c, name);
    // Text that follows a closed child inside its parent is ignored until another element is
    // accepted.
    c->collecting = false;
    emptyText(c);
}

// expat may deliver one run of text in several calls, so pieces are appended until the end tag.
void XMLCALL supportedCharacterDataHandler(void* userData, const XML_Char* text, int length) {
    XmlReaderContext* c = contextOf(userData);
    if (!c->collecting || length <= 0) return;
    std::size_t piece = static_cast<std::size_t>(length);
    // One byte is held back for the terminator: with 1000 bytes stored 23 are left, and a piece of
    // 40 is cut to 23.
    const std::size_t room = kXmlTextBufferSize - 1 - c->textLength;
    if (piece > room) {
        std::printf("SCDH OVERFLOW\r\n");
        piece = room;
    }
    std::memcpy(c->text + c->textLength, text, piece);
    c->textLength += piece;
    c->text[c->textLength] = '\0';
}

void XMLCALL namespaceElementStartHandler(void* userData, const XML_Char*, const XML_Char* uri) {
    XmlReaderContext* c = contextOf(userData);
    if (uri != nullptr && std::strncmp(uri, c->expectedNamespace, c->expectedNamespaceLength) == 0)
        c->currentNamespace = c->expectedNamespace;
}

void XMLCALL namespaceElementEndHandler(void*, const XML_Char*) {}

// The document's bytes, decompressed when the file is gzip (plain files read through unchanged);
// files on devices that are no host folders read plain.
class Source {
public:
    ~Source() {
        if (gz_ != nullptr) gzclose(gz_);
        if (fd_ >= 0) ios::iosClose(fd_);
    }
    bool open(const char* fileName) {
        if (const std::optional<std::string> host = ios::iosHostPath(fileName)) {
            // gzopen reads plain files too. If it fails, the name is still tried through iosOpen
            // below.
            gz_ = gzopen(host->c_str(), "rb");
            if (gz_ != nullptr) return true;
        }
        fd_ = ios::iosOpen(fileName, O_RDONLY);
        return fd_ >= 0;
    }
    int read(char* buffer, int length) {
        if (gz_ != nullptr) return gzread(gz_, buffer, static_cast<unsigned>(length));
        return static_cast<int>(ios::iosRead(fd_, buffer, static_cast<std::size_t>(length)));
    }

private:
    gzFile gz_ = nullptr;
    int fd_ = -1;
};

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

// Table rows are called without a null test, so a row with nothing to do for an event names one of
// these instead of a null pointer.
void nullStartHandler(XmlReaderContext*, const char*, const char**) {}
void nullEndHandler(XmlReaderContext*, const char*) {}
void nullCharacterDataHandler(XmlReaderContext*, const char*, int) {}

int readZippedXML(const char* fileName, const char* namespaceUri, void* userObject,
                  const XmlElementDescriptor* rootTable, XmlUnexpectedElementHandler unexpectedElementHandler,
                  XmlErrorHandler errorHandler) {
    auto buffer = std::make_unique<char[]>(kReadSize);
    auto text = std::make_unique<char[]>(kXmlTextBufferSize);
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, ':'));
    if (parser == nullptr) return -1;
    Source source;
    // Neither this failure nor a missing parser reaches the error handler; the caller sees only
    // -1.
    if (!source.open(fileName)) return -1;

    XmlReaderContext c{};
    c.parser = parser.get();
    c.currentNamespace = "";
    c.expectedNamespace = namespaceUri != nullptr ? namespaceUri : "";
    c.expectedNamespaceLength = std::strlen(c.expectedNamespace);
    c.userObject = userObject;
    c.currentTable = rootTable;
    c.text = text.get();
    c.unexpectedElement = unexpectedElementHandler;
    c.error = errorHandler;
    emptyText(&c);
    XML_SetUserData(parser.get(), &c);
    XML_SetElementHandler(parser.get(), elementStartHandler, elementEndHandler);
    XML_SetNamespaceDeclHandler(parser.get(), namespaceElementStartHandler, namespaceElementEndHandler);
    XML_SetCharacterDataHandler(parser.get(), supportedCharacterDataHandler);

    int result = 0;
    for (bool final = false; !final;) {
        const int n = source.read(buffer.get(), kReadSize);
        if (n < 0) {
            errorHandler(&c, "Read error", static_cast<int>(XML_GetCurrentLineNumber(parser.get())));
            result = -1;
            break;
        }
        // A document of exactly 1024 bytes takes a second read of 0 bytes, which makes the final
        // XML_Parse call and lets expat report elements left open.
        final = n < kFinalPiece;
        if (XML_Parse(parser.get(), buffer.get(), n, final) == XML_STATUS_ERROR) {
            errorHandler(&c, XML_ErrorString(XML_GetErrorCode(parser.get())),
                         static_cast<int>(XML_GetCurrentLineNumber(parser.get())));
            result = -1;
            break;
        }
    }
    // Elements still open at a fault keep their frames; they go with the read.
    while (c.frames != nullptr) delete popFrame(&c);
    return result;
}
