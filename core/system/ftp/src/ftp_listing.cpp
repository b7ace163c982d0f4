/*
 * Produces a directory listing line by line through a caller's sink, as bare names or in long
 * form. listPath chooses the walk: the alias rows for "/", a recursive walk for the history
 * volume, a single directory for the rest. Both directory walks share walkEntries, which opens the
 * directory, splits off a pattern where needed and hands out the entries. A false from the sink
 * travels back up through the walks and ends the listing at once.
 */
#include "ftp/ftp_listing.h"

#include <cerrno>
#include <cstdio>

#include "ftp/ftp_paths.h"
#include "ftp/ftpd.h"
#include "systime/time_conversion.h"

namespace ftp {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// What the drives report as a file's mode: every owner right, less the write bits of a read-only file.
constexpr unsigned kModeAll = 0x1FF;
constexpr unsigned kModeWriteBits = 0x92;
constexpr std::uint8_t kAttrReadOnly = 0x01;
constexpr std::uint8_t kAttrHidden = 0x02;
constexpr std::uint8_t kAttrSystem = 0x04;
constexpr std::uint8_t kAttrArchive = 0x20;

struct Walk {
    bool longForm;
    std::uint32_t now;
    // A reference to the caller's sink, so a Walk must not outlive the listPath call that made it.
    const ListingSink& sink;
};

bool entry(const Walk& w, const std::string& name, const ios::FileStat& st) {
    return w.sink(w.longForm ? longFormLine(name, st, w.now) : name + "\r\n");
}

// An entry whose data cannot be read is still listed, with default size, time and attributes.
ios::FileStat statOrZero(const std::string& path) {
    ios::FileStat st{};
    if (ios::iosStat(path.c_str(), &st) != 0) st = ios::FileStat{};
    return st;
}

// Opens path, or its parent with the last component as the pattern.
ios::OpenDir openWithPattern(const std::string& path, std::string* directory, std::string* pattern) {
    *directory = path;
    pattern->clear();
    if (ios::OpenDir d = ios::iosOpenDir(path.c_str())) return d;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return nullptr;
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *pattern = path.substr(slash + 1);
    return ios::iosOpenDir(directory->c_str());
}

// The message goes out as listing text. The result is false whatever the sink answers, so the
// caller sees a failed listing.
bool cannotOpen(const Walk& w, const std::string& path) {
    w.sink("Can't open \"" + path + "\".\n");
    return false;
}

bool readFailed(const Walk& w, int error) {
    char text[48];
    std::snprintf(text, sizeof text, "error reading entry: %x\n", static_cast<unsigned>(error));
    w.sink(text);
    return false;
}

// An entry of the directory being listed, with the pattern the listing was asked for.
struct Listed {
    const std::string& directory;
    const std::string& pattern;
    // These refer to locals of walkEntries, and name is overwritten by the next read: a visitor
    // must copy what it wants to keep.
    const std::string& name;
};

// Opens path (or its parent, the last component a pattern) and hands visit each entry until it
// fails; an error reading the directory ends the listing with a line that says so.
template <typename Visit>
bool walkEntries(const Walk& w, const std::string& path, Visit visit) {
    std::string directory, pattern;
    const ios::OpenDir d = openWithPattern(path, &directory, &pattern);
    if (d == nullptr) return cannotOpen(w, path);
    bool ok = true;
    std::string name;
    int r = 0;
    while (ok && (r = ios::iosReadDir(d.get(), &name)) == 1) ok = visit(Listed{directory, pattern, name});
    // If visit stopped the loop, nothing more goes to the sink. Only a negative read result adds
    // the error line, and errno is taken before another call can change it.
    return ok && (r >= 0 || readFailed(w, errno));
}

// The history volume: files of every sub-directory, listed as if they lay in the first.
bool listHistory(const Walk& w, const std::string& path) {
    return walkEntries(w, path, [&w](const Listed& e) {
        // Following these two would send the recursion round the same directories without end.
        if (e.name == "." || e.name == "..") return true;
        const std::string full = e.directory + "/" + e.name;
        ios::FileStat st{};
        const bool known = ios::iosStat(full.c_str(), &st) == 0;
        // Directories are entered before the pattern is tested, because it applies to file names.
        // It travels down as a last path component, which openWithPattern splits off again. A
        // false from a sub-directory ends the whole listing.
        if (known && st.isDirectory) return listHistory(w, e.pattern.empty() ? full : full + "/" + e.pattern);
        if (!e.pattern.empty() && !patternMatch(e.pattern.c_str(), e.name.c_str())) return true;
        return entry(w, e.name, known ? st : ios::FileStat{});
    });
}

// Stays on one level: sub-directories appear as entries of their own.
bool listDirectory(const Walk& w, const std::string& path) {
    return walkEntries(w, path, [&w](const Listed& e) {
        if (!e.pattern.empty() && !patternMatch(e.pattern.c_str(), e.name.c_str())) return true;
        return entry(w, e.name, statOrZero(e.directory + "/" + e.name));
    });
}

bool listRoot(const Walk& w) {
    for (const FtpAlias& row : alias) {
        if (!row.listed) continue;
        ios::FileStat st{};
        // A listed root that cannot be read still appears, as a directory, so the names shown in
        // "/" do not depend on which drives answer.
        if (ios::iosStat(row.realPath, &st) != 0) {
            st = ios::FileStat{};
            st.isDirectory = true;
        }
        // Skips the leading '/' of the alias.
        if (!entry(w, row.alias + 1, st)) return false;
    }
    return true;
}

}  // namespace

std::string longFormLine(const std::string& name, const ios::FileStat& st, std::uint32_t nowSeconds) {
    // Only the owner bits are shown; the group places stay '-', and the last three carry archive,
    // system and hidden. A read-only file with the archive bit gives "-r-x---A--".
    unsigned mode = kModeAll;
    if ((st.attributes & kAttrReadOnly) != 0) mode &= ~kModeWriteBits;
    // Holds only the fixed-width columns; the name is appended as a string at the end, so its
    // length is not limited here.
    char line[128];
    int n =
        std::snprintf(line, sizeof line, "%c%c%c%c%c%c%c%c%c%c", st.isDirectory ? 'd' : '-',
                      (mode & 0x100) != 0 ? 'r' : '-', (mode & 0x80) != 0 ? 'w' : '-', (mode & 0x40) != 0 ? 'x' : '-',
                      '-', '-', '-', (st.attributes & kAttrArchive) != 0 ? 'A' : '-',
                      (st.attributes & kAttrSystem) != 0 ? 'S' : '-', (st.attributes & kAttrHidden) != 0 ? 'H' : '-');
    n += std::snprintf(line + n, sizeof line - n, " %2d %-7s %-7s  %13lld ", 1, "user", "group",
                       static_cast<long long>(st.size));
    BrokenDownTime t{}, now{};
    calendar::seconds_to_time(t, calendar::clamp_epoch_seconds(st.modified));
    calendar::seconds_to_time(now, nowSeconds);
    // A file of the current year shows its time of day, any other its year. The month indexes
    // kMonths directly, so it counts from 0.
    if (t.year == now.year) {
        std::snprintf(line + n, sizeof line - n, "%s %2d %02d:%02d ", kMonths[t.month], t.day, t.hour, t.minute);
    } else {
        std::snprintf(line + n, sizeof line - n, "%s %2d  %04d ", kMonths[t.month], t.day, t.year);
    }
    return line + name + "\r\n";
}

bool listPath(const std::string& clientPath, const std::string& realPath, bool longForm, std::uint32_t nowSeconds,
              const ListingSink& sink) {
    const Walk w{longForm, nowSeconds, sink};
    if (clientPath == "/") return listRoot(w);
    if (startsWithNoCase(realPath, alias[0].realPath)) return listHistory(w, realPath);
    return listDirectory(w, realPath);
}

}  // namespace ftp
