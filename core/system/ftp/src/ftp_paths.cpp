/*
 * Turns the path a client names into a real path and answers what may be done with it. resolvePath
 * joins an argument to the current directory and condenses it into a client path; accessAllowed
 * judges that form, and mapPath translates it into the real path that servedPath and secretFile
 * test. The tests compare text only, so they rely on "." and ".." being resolved beforehand.
 * patternMatch is independent of these and filters names for listings.
 */
#include "ftp/ftp_paths.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "flashvol/flash_vol.h"
#include "ftp/ftpd.h"

namespace ftp {
namespace {

constexpr std::size_t kHistoryNameDigits = 16;  // before the '.' of a history file name
constexpr std::size_t kSequenceDigits = 6;
// Files whose sequence numbers share a block of 32 lie in one directory, named after the first
// number of the block.
constexpr unsigned long kFilesPerDirectory = 32;
// Used when the sixth character before the dot is no hex digit, so that no sequence can be read.
constexpr const char* kUnknownDirectory = "0000000000000000";
constexpr const char* kCertsFolder = "/certs";
constexpr const char* kServedRoots[] = {"/history", "/system", "/usb0"};
constexpr const char* kSecretFiles[] = {"/system/security.uhs.zip", "/system/eeprom.bin.zip"};

bool equalNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && startsWithNoCase(a, b); }

// "/" and the text after prefix begins a component (or ends the path).
bool onRoot(const std::string& path, const std::string& root, bool anyCase) {
    const bool prefix = anyCase ? startsWithNoCase(path, root) : path.compare(0, root.size(), root) == 0;
    return prefix && (path.size() == root.size() || path[root.size()] == '/');
}

// Removes "." and ".." components; ".." at the root stays there.
std::string pathCondense(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The <= lets the loop handle the empty part after a trailing '/'. Empty parts are dropped, so
    // "/a//b/../c/" becomes "/a/c".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The argument joined to the directory; an absolute argument replaces it.
std::string pathCat(const std::string& directory, const std::string& argument) {
    return argument[0] == '/' ? argument : directory + "/" + argument;
}

// Inserts the directory that the client never sees: "/history/0123456789ABCDEF.x" has sequence
// ABCDEF, rounded down to ABCDE0, and is looked up in directory "0123456789ABCDE0". Wildcards and
// names that don't fit the scheme come back unchanged.
std::string mapHistory(const std::string& clientPath) {
    const std::size_t slash = clientPath.rfind('/');
    const std::string name = clientPath.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // Names shorter than the history scheme have no 32-file directory: nothing before the name is read.
    if (name.empty() || name.find_first_of("*?") != std::string::npos || dot == std::string::npos ||
        dot < kHistoryNameDigits)
        return clientPath;
    unsigned long sequence = 0;
    std::size_t digits = 0;
    // Reads up to six hex digits before the last dot and stops at the first other character; the
    // digits read so far still count.
    for (std::size_t i = dot - kSequenceDigits; i < dot && std::isxdigit(static_cast<unsigned char>(name[i])); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        sequence = sequence * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++digits;
    }
    std::string directory = kUnknownDirectory;
    if (digits > 0) {
        char number[2 * sizeof sequence + 1];  // every hex digit of it
        std::snprintf(number, sizeof number, "%06lX", sequence / kFilesPerDirectory * kFilesPerDirectory);
        // The first ten of the sixteen characters are kept as the client wrote them; the rounded
        // sequence follows as six upper-case digits.
        directory = name.substr(dot - kHistoryNameDigits, kHistoryNameDigits - kSequenceDigits) + number;
    }
    return std::string(alias[0].realPath) + "/" + directory + clientPath.substr(std::string(alias[0].alias).size());
}

}  // namespace

// The casts keep tolower defined for bytes above 0x7F where char is signed.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string resolvePath(const std::string& argument, const std::string& currentDirectory) {
    if (argument.empty() || argument == ".") return currentDirectory;
    std::string path = pathCat(currentDirectory, argument);
    for (const FtpAlias& row : alias)
        if (equalNoCase(path, std::string(row.alias) + "/..")) return "/";
    const std::string history = alias[0].alias;
    // The other roots can also be reached from inside the history root: with "/history" as current
    // directory, "system/a.txt" gives "/history/system/a.txt" and then "/system/a.txt".
    if (startsWithNoCase(path, history)) {
        const std::string rest = path.substr(history.size());
        for (const FtpAlias& row : alias)
            if (onRoot(rest, row.alias, true)) {
                path = rest;
                break;
            }
    }
    // Condensing comes last, so ".." components in the shortened path are resolved too.
    return pathCondense(path);
}

bool accessAllowed(const std::string& clientPath, Access access, bool fullConfiguration) {
    // The startup drive is refused for reading as well, so this test must stay ahead of the read
    // case.
    if (startsWithNoCase(clientPath, getFlashVolName(FLASH_DRIVE_STARTUP))) return false;
    if (access == Access::Read) return true;
    // History and the certificate folder refuse every access other than reading, even with full
    // configuration.
    if (startsWithNoCase(clientPath, alias[0].alias) ||
        startsWithNoCase(clientPath, std::string(alias[1].alias) + kCertsFolder))
        return false;
    return fullConfiguration;
}

std::string mapPath(const std::string& clientPath) {
    if (startsWithNoCase(clientPath, alias[0].alias)) return mapHistory(clientPath);
    // History matches in any letter case, the other aliases only in their exact case; the first
    // matching row wins.
    for (int row = 1; row < kFtpAliasCount; ++row) {
        const std::string name = alias[row].alias;
        if (clientPath.compare(0, name.size(), name) == 0) return alias[row].realPath + clientPath.substr(name.size());
    }
    return clientPath;
}

// Takes the real path and matches whole components: "/usb0/a" is served, "/usb01" and "/" are not.
bool servedPath(const std::string& realPath) {
    for (const char* root : kServedRoots)
        if (onRoot(realPath, root, false)) return true;
    return false;
}

// Compares the entire real path, ignoring letter case.
bool secretFile(const std::string& realPath) {
    for (const char* file : kSecretFiles)
        if (equalNoCase(realPath, file)) return true;
    return false;
}

// Ignores letter case; '?' takes any one character. '*' takes a run without a '.', so "*" matches
// "abc" but not "a.txt", which needs "*.*". The name is scanned once, without going back to an
// earlier '*'.
bool patternMatch(const char* pattern, const char* name) {
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    const char* p = pattern;
    for (const char* n = name; *n != '\0'; ++n) {
        if (*p == '?') {
            ++p;
        } else if (*p != '*') {
            if (*p == '\0' || !same(*p, *n)) return false;
            ++p;
        } else {
            if (*n == '.') return false;
            // The character after '*' is the next one in the name: '*' takes the current character
            // and ends. At the end of both strings the two terminators match, which finishes a
            // trailing '*'.
            if (same(p[1], n[1])) {
                ++p;
            } else if (p[1] != '\0' && same(p[1], *n)) {
                // Here '*' ends before the current character, which matches the one after it:
                // "a*b" accepts "ab".
                p += 2;
            }
        }
    }
    // A '*' left over at the end matches nothing, so "a*" accepts "a".
    return *p == '\0' || (p[0] == '*' && p[1] == '\0');
}

}  // namespace ftp
