/*
 * Turns the zipped XML script of a package into a list of instructions and runs it. Tables
 * describe the elements: a start handler appends a new instruction to the list, and the text
 * handlers of its child elements fill in whatever stands at the tail, so the start must come
 * first. The end of the upgrade element then makes three passes over the list, preCheck, execute
 * and postCheck, all inside the call to read. The reader owns the instructions and deletes them
 * when upgradeRead returns.
 */
#include "upgrade/upgrade_reader.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "ios/ios.h"
#include "xml/xml_reader.h"

// Nonzero makes a boot ROM copy succeed without writing. The preCheck of checkver sets it, and
// executeBootrom reads it.
std::uint8_t g_skipBootrom = 0;

namespace {

// The "%100s" in md5Text must stay equal to this, since the buffer there has just one byte more
// for the terminator.
constexpr std::size_t kDigestWord = 100;

// read() hands the reader over as the user object, which is how these plain functions reach it.
CUpgradeReader* readerOf(XmlReaderContext* c) { return static_cast<CUpgradeReader*>(c->userObject); }

// Gives null when the list is empty or its tail is another kind of instruction; the text handlers
// then ignore the text.
template <class T>
T* tailAs(XmlReaderContext* c) {
    return dynamic_cast<T*>(readerOf(c)->tail());
}

std::string trimmed(const char* text, int length) { return CUpgradeInstruction::copyString(text, length); }

// Only the first character counts: "0" is false, while "1", "true", "false" and an empty value are
// all true.
bool attributeTrue(const char* value) { return value[0] != '0'; }

// ---- start handlers: a new instruction at the tail ----------------------------------------------

void copyStart(XmlReaderContext* c, const char*, const char** attributes) {
    auto* copy = new CUpgradeCopyInstruction(readerOf(c)->message());
    // Names and values alternate and a null name ends the array, hence the step of two.
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        if (std::strcmp(attributes[i], "overwrite") == 0) copy->overwrite = attributeTrue(attributes[i + 1]);
        if (std::strcmp(attributes[i], "bootrom") == 0) copy->bootrom = attributeTrue(attributes[i + 1]);
        if (std::strcmp(attributes[i], "optional") == 0) copy->optional = attributeTrue(attributes[i + 1]);
    }
    // From here the list owns the instruction, and the reader's destructor deletes it.
    readerOf(c)->append(copy);
}
void mkdirStart(XmlReaderContext* c, const char*, const char**) {
    readerOf(c)->append(new CUpgradeMkdirInstruction(readerOf(c)->message()));
}
void removeStart(XmlReaderContext* c, const char*, const char**) {
    readerOf(c)->append(new CUpgradeRemoveInstruction(readerOf(c)->message()));
}
void formatStart(XmlReaderContext* c, const char*, const char**) {
    readerOf(c)->append(new CUpgradeFormatInstruction(readerOf(c)->message()));
}
void checkverStart(XmlReaderContext* c, const char*, const char**) {
    readerOf(c)->append(new CUpgradeCheckVersionInstruction(readerOf(c)->message()));
}

// ---- text handlers: applied to the instruction at the tail --------------------------------------

void pathText(XmlReaderContext* c, const char* text, int length) {
    // The cast is to the common base, so one handler serves both mkdir and remove.
    if (auto* p = tailAs<CUpgradePathInstruction>(c)) p->path = trimmed(text, length);
}
void formatText(XmlReaderContext* c, const char* text, int length) {
    if (auto* f = tailAs<CUpgradeFormatInstruction>(c)) f->drive = trimmed(text, length);
}
void sourceText(XmlReaderContext* c, const char* text, int length) {
    if (auto* copy = tailAs<CUpgradeCopyInstruction>(c)) {
        // A relative source is taken from the package's directory. The destination below is not
        // resolved, and preCheck accepts it just as a full path on a drive.
        copy->source = readerOf(c)->resolve(trimmed(text, length));
        copy->hasSource = true;
    }
}
void destText(XmlReaderContext* c, const char* text, int length) {
    if (auto* copy = tailAs<CUpgradeCopyInstruction>(c)) {
        copy->destination = trimmed(text, length);
        copy->hasDestination = true;
    }
}
// The digest is the first word of the file the element names.
void md5Text(XmlReaderContext* c, const char* text, int length) {
    auto* copy = tailAs<CUpgradeCopyInstruction>(c);
    if (copy == nullptr) return;
    // hasMd5 records that the element was there, md5Unreadable that its file gave no word.
    // preCheck refuses either lack with the same message, unless an optional source is absent.
    copy->hasMd5 = true;
    copy->md5.clear();
    const std::string file = readerOf(c)->resolve(trimmed(text, length));
    std::FILE* f = ios::iosFopen(file.c_str(), "r");
    char word[kDigestWord + 1] = {};
    // fscanf skips leading white space and stops at the next, so a line "abc  file.bin" gives
    // "abc". A file that does not open or is empty sets the flag.
    copy->md5Unreadable = f == nullptr || std::fscanf(f, "%100s", word) != 1;
    if (f != nullptr) std::fclose(f);
    if (!copy->md5Unreadable) copy->md5 = trimmed(word, static_cast<int>(std::strlen(word)));
}
void newBootromText(XmlReaderContext* c, const char* text, int length) {
    if (auto* copy = tailAs<CUpgradeCopyInstruction>(c)) {
        copy->newBootrom = trimmed(text, length);
        copy->hasNewBootrom = true;
    }
}
void compatibleHwText(XmlReaderContext* c, const char* text, int length) {
    if (auto* copy = tailAs<CUpgradeCopyInstruction>(c)) {
        copy->compatibleHw = trimmed(text, length);
        copy->hasCompatibleHw = true;
    }
}
void newAppText(XmlReaderContext* c, const char* text, int length) {
    if (auto* v = tailAs<CUpgradeCheckVersionInstruction>(c)) {
        v->newApp = trimmed(text, length);
        v->hasNewApp = true;
    }
}
void compatibleAppsText(XmlReaderContext* c, const char* text, int length) {
    if (auto* v = tailAs<CUpgradeCheckVersionInstruction>(c)) {
        v->compatibleApps = trimmed(text, length);
        v->hasCompatibleApps = true;
    }
}
void compatibleBootromsText(XmlReaderContext* c, const char* text, int length) {
    if (auto* v = tailAs<CUpgradeCheckVersionInstruction>(c)) {
        v->compatibleBootroms = trimmed(text, length);
        v->hasCompatibleBootroms = true;
    }
}

// By now the whole script has been read, so the instructions are complete and can run.
void upgradeEnd(XmlReaderContext* c, const char*) { readerOf(c)->upgradeEndHandler(); }

// The row with a null name closes each table; a new element must be added before it.
constexpr XmlElementDescriptor kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};
// Used for elements that have no child elements of their own.
const XmlElementDescriptor kNoChildren[] = {kEnd};

XmlElementDescriptor textRow(const char* name, XmlCharacterDataHandler handler) {
    return {name, kNoChildren, handler, nullStartHandler, nullEndHandler};
}

const XmlElementDescriptor kCopyTable[] = {textRow("source", sourceText),
                                           textRow("dest", destText),
                                           textRow("md5", md5Text),
                                           textRow("new_bootrom", newBootromText),
                                           textRow("compatible_hw", compatibleHwText),
                                           kEnd};
const XmlElementDescriptor kVersionTable[] = {textRow("new_app", newAppText),
                                              textRow("compatible_apps", compatibleAppsText),
                                              textRow("compatible_bootroms", compatibleBootromsText), kEnd};
// copy and checkver take their values from child elements, so they ignore their own text. mkdir,
// remove and format have no children and take their value from the text directly.
const XmlElementDescriptor kScriptTable[] = {
    {"copy", kCopyTable, nullCharacterDataHandler, copyStart, nullEndHandler},
    {"mkdir", kNoChildren, pathText, mkdirStart, nullEndHandler},
    {"remove", kNoChildren, pathText, removeStart, nullEndHandler},
    {"format", kNoChildren, formatText, formatStart, nullEndHandler},
    {"checkver", kVersionTable, nullCharacterDataHandler, checkverStart, nullEndHandler},
    kEnd};
const XmlElementDescriptor kRootTable[] = {
    {"upgrade", kScriptTable, nullCharacterDataHandler, nullStartHandler, upgradeEnd}, kEnd};

void unexpectedElementHandler(XmlReaderContext* c, const char* name) {
    // The parent's name is one frame below the top. Each pointer is tested on the way, and "ROOT"
    // stands in when there is no such frame or it has no name.
    const char* parent = c->frames != nullptr && c->frames->previous != nullptr && c->frames->previous->name != nullptr
                             ? c->frames->previous->name
                             : "ROOT";
    char line[120];
    std::snprintf(line, sizeof line, "Upgrade: unexpected element %20s %20s", name, parent);
    readerOf(c)->message()(line);
}

void parseErrorHandler(XmlReaderContext* c, const char* message, int lineNumber) {
    // snprintf cuts the line to 119 characters, so an overlong parser message cannot overrun the
    // buffer.
    char line[120];
    std::snprintf(line, sizeof line, "Upgrade: parseError %60s %d", message, lineNumber);
    readerOf(c)->message()(line);
}

}  // namespace

CUpgradeReader::~CUpgradeReader() {
    while (m_head != nullptr) {
        // The link must be read before the instruction holding it is deleted.
        CUpgradeInstruction* next = m_head->getNext();
        delete m_head;
        m_head = next;
    }
}

int CUpgradeReader::read(const char* fileName) {
    return readZippedXML(fileName, kUpgradeNamespace, this, kRootTable, unexpectedElementHandler, parseErrorHandler);
}

// Keeps script order, which is also the order of execution. The first instruction becomes both
// head and tail; moving the tail is what directs the following text handlers to the new
// instruction.
void CUpgradeReader::append(CUpgradeInstruction* instruction) {
    if (m_tail != nullptr)
        m_tail->setNext(instruction);
    else
        m_head = instruction;
    m_tail = instruction;
}

// With the directory "/pkg", "app.bin" becomes "/pkg/app.bin", and "/pkg/" gives the same without
// a second slash. Absolute and empty paths come back unchanged, as does any path when the
// directory is empty.
std::string CUpgradeReader::resolve(const std::string& path) const {
    if (path.empty() || path[0] == '/') return path;
    return m_directory + (m_directory.empty() || m_directory.back() == '/' ? "" : "/") + path;
}

void CUpgradeReader::upgradeEndHandler() {
    // The first refusal ends the run before any execute, so a script with one bad instruction
    // changes nothing on the drives.
    for (CUpgradeInstruction* i = m_head; i != nullptr; i = i->getNext())
        if (!i->preCheck()) return;
    for (CUpgradeInstruction* i = m_head; i != nullptr; i = i->getNext()) i->execute();
    // A separate pass, so files are checked in the state that the whole script left them in.
    for (CUpgradeInstruction* i = m_head; i != nullptr; i = i->getNext()) i->postCheck();
}

int upgradeRead(const char* fileName, const char* directory, UpgradeMessageCallback messageCallback) {
    // A null directory counts as empty, which leaves relative paths as written.
    CUpgradeReader reader(messageCallback, directory != nullptr ? directory : "");
    return reader.read(fileName);
}
