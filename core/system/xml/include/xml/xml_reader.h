#pragma once
// Reads one XML document (plain or gzip-compressed) and drives the caller's handlers from static
// tables saying which elements may appear inside which. Names of the expected namespace arrive
// without their namespace; an element no table allows is reported once and skipped with all it
// holds.
#include <cstddef>

struct XmlReaderContext;
struct XmlElementDescriptor;

using XmlStartHandler = void (*)(XmlReaderContext* context, const char* name, const char** attributes);
using XmlEndHandler = void (*)(XmlReaderContext* context, const char* name);
using XmlCharacterDataHandler = void (*)(XmlReaderContext* context, const char* text, int length);
using XmlUnexpectedElementHandler = void (*)(XmlReaderContext* context, const char* name);
using XmlErrorHandler = void (*)(XmlReaderContext* context, const char* message, int line);

// One row of an element table; a table ends with a row whose name is null.
struct XmlElementDescriptor {
    const char* name;
    const XmlElementDescriptor* children;  // a table whose first row is null allows no children
    XmlCharacterDataHandler characterData;
    XmlStartHandler start;
    XmlEndHandler end;
};

void nullStartHandler(XmlReaderContext* context, const char* name, const char** attributes);
void nullEndHandler(XmlReaderContext* context, const char* name);
void nullCharacterDataHandler(XmlReaderContext* context, const char* text, int length);

// One open element.
struct XmlElementFrame {
    XmlElementFrame* previous;
    const XmlElementDescriptor* savedTable;
    XmlEndHandler end;
    XmlCharacterDataHandler characterData;
    const char* name;  // null until the element is matched
};

constexpr std::size_t kXmlTextBufferSize = 1024;

// The state of one read, handed to every handler.
struct XmlReaderContext {
    void* parser;
    int depth;
    int skipDepth;
    bool reject;  // a start handler sets it to make its element unexpected
    const char* currentNamespace;
    const char* expectedNamespace;
    std::size_t expectedNamespaceLength;
    void* userObject;
    const XmlElementDescriptor* currentTable;
    XmlElementFrame* frames;
    bool collecting;
    std::size_t textLength;
    char* text;
    XmlUnexpectedElementHandler unexpectedElement;
    XmlErrorHandler error;
};

// 0 when the whole document was read and parsed; -1 when the file cannot be opened or read, or
// does not parse (after one error-handler call with the reason and the line).
int readZippedXML(const char* fileName, const char* namespaceUri, void* userObject,
                  const XmlElementDescriptor* rootTable, XmlUnexpectedElementHandler unexpectedElementHandler,
                  XmlErrorHandler errorHandler);
