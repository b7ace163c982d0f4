// The shell's command table and its line syntax.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "shell/console_out.h"
#include "shell/shell.h"

namespace shell {
namespace {

// Filled at start-up before any session runs; read only afterwards.
std::vector<Command>& table() {
    // Built on the first call, so commands can be added whatever the order of static
    // initialisation.
    static std::vector<Command> commands;
    return commands;
}

bool identifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool identifierPart(char c) { return identifierStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

void skipSpace(const std::string& s, std::size_t& i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
}

// One integer at i: optional sign, decimal or 0x hex; false when there is none or it is too big.
bool parseInteger(const std::string& s, std::size_t& i, long* value) {
    const char* start = s.c_str() + i;
    std::size_t j = i;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    // Tested before strtoll, which would skip blanks after i and return 0 for a text without
    // digits.
    if (j >= s.size() || std::isdigit(static_cast<unsigned char>(s[j])) == 0) return false;
    char* end = nullptr;
    errno = 0;
    // A hex figure may use all 32 bits, as the target's int arguments do.
    const long long v = std::strtoll(start, &end, 0);
    // Figures above 2147483647 wrap to the negative int with the same 32 bits: 0xFFFFFFFF is read
    // as 4294967295 and stored as -1.
    if (errno != 0 || v < -2147483648LL || v > 4294967295LL) return false;
    *value = static_cast<long>(v > 2147483647LL ? v - 4294967296LL : v);
    i += static_cast<std::size_t>(end - start);
    // A figure run into letters is refused: for 12ab, strtoll stops after 12 and the next
    // character is an identifier part.
    return i == s.size() || !identifierPart(s[i]);
}

}  // namespace

// Looks names up as a local session does, so that a local-only entry also counts as present. The
// entry is copied but its name stays a pointer: the text must outlive the table.
void addCommands(const Command* commands, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (findCommand(commands[i].name, false) == nullptr) table().push_back(commands[i]);
    }
}

// The pointer refers into the table's vector, so adding commands later may leave it dangling.
const Command* findCommand(const std::string& name, bool network) {
    for (const Command& c : table()) {
        if (name == c.name) return network && c.localOnly ? nullptr : &c;
    }
    return nullptr;
}

// The fields of call are complete only when Call is returned; a syntax error may leave them partly
// filled.
LineKind parseLine(const std::string& line, Call* call) {
    std::size_t i = 0;
    skipSpace(line, i);
    if (i == line.size()) return LineKind::Empty;
    if (!identifierStart(line[i])) return LineKind::SyntaxError;
    const std::size_t nameStart = i;
    while (i < line.size() && identifierPart(line[i])) ++i;
    call->name = line.substr(nameStart, i - nameStart);
    call->args.fill(0);
    call->count = 0;
    skipSpace(line, i);
    const bool parenthesised = i < line.size() && line[i] == '(';
    if (parenthesised) {
        ++i;
        skipSpace(line, i);
    }
    // Without a parenthesis the closing character is NUL, so the loop normally runs to the end of
    // the line.
    const char close = parenthesised ? ')' : '\0';
    bool expectArgument = false;
    while (i < line.size() && line[i] != close) {
        if (call->count == kMaxArgs) return LineKind::SyntaxError;
        if (!parseInteger(line, i, &call->args[call->count])) return LineKind::SyntaxError;
        ++call->count;
        skipSpace(line, i);
        expectArgument = i < line.size() && line[i] == ',';
        if (expectArgument) {
            ++i;
            skipSpace(line, i);
        } else if (i < line.size() && line[i] != close) {
            // Arguments need a comma between them: `f 1 2` ends here.
            return LineKind::SyntaxError;
        }
    }
    // Still set when the list stopped right after a comma, as in `f 1,` or `f(1,)`.
    if (expectArgument) return LineKind::SyntaxError;
    if (parenthesised) {
        if (i == line.size()) return LineKind::SyntaxError;
        ++i;
        skipSpace(line, i);
    }
    // Text after the closing parenthesis, as in `f(1) 2`, makes the line a syntax error.
    return i == line.size() ? LineKind::Call : LineKind::SyntaxError;
}

void runLine(const std::string& line, bool network) {
    Call call;
    switch (parseLine(line, &call)) {
        case LineKind::Empty: return;
        case LineKind::SyntaxError: consolePrintf("syntax error\n"); return;
        case LineKind::Call: break;
    }
    const Command* command = findCommand(call.name, network);
    if (command == nullptr) {
        consolePrintf("undefined symbol: %s\n", call.name.c_str());
        return;
    }
    const long value = command->function(call.args);
    // The mask keeps the hex form to 32 bits where long has 64: -1 prints as "value = -1 =
    // 0xffffffff".
    consolePrintf("value = %ld = 0x%lx\n", value, static_cast<unsigned long>(value) & 0xFFFFFFFFul);
}

}  // namespace shell
