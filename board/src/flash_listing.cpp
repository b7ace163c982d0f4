// Directory listings and drive usage reports of the console and the start-up.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "board/flash_drives.h"
#include "board_log.h"
#include "ios/ios.h"
#include "kernel/kernel.h"

namespace {

// Paths are bounded: a deeper or longer tree is reported as unreadable, never overflows.
constexpr std::size_t kMaxPath = 255;
// The top folder is depth 0, so folders down to depth 16 are opened and one at depth 17 is
// reported as unreadable.
constexpr int kMaxDepth = 16;
constexpr int kEntriesPerPause = 25;

enum class Kind { Directory, Special, File, Unknown };

struct Entry {
    std::string name;
    Kind kind;
    std::uint64_t size;
    std::time_t modified;
};

Kind kindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    if (S_ISREG(st.st_mode)) return Kind::File;
    return Kind::Special;
}

// A host folder's entry as the host sees it (links and devices are special); an entry of a file
// system of our own (the history drive) as its driver answers.
Entry entryOf(const std::string& path, const std::string& name) {
    // An entry that neither lookup below can describe stays Unknown with size 0; it is still
    // listed, but counts as neither file nor folder.
    Entry e{name, Kind::Unknown, 0, 0};
    if (const std::optional<std::string> host = ios::iosHostPath(path.c_str())) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder is Special and is never descended
        // into; a link pointing back up the tree cannot make the listing loop.
        if (::lstat(host->c_str(), &st) == 0) {
            e.kind = kindOf(st);
            // Folders count as 0 bytes, which keeps their host-dependent sizes out of the totals.
            e.size = e.kind == Kind::Directory ? 0 : static_cast<std::uint64_t>(st.st_size);
            e.modified = st.st_mtime;
        }
        return e;
    }
    ios::FileStat st;
    if (ios::iosStat(path.c_str(), &st) == 0) {
        e.kind = st.isDirectory ? Kind::Directory : Kind::File;
        e.size = st.isDirectory ? 0 : st.size;
        e.modified = static_cast<std::time_t>(st.modified);
    }
    return e;
}

std::string calendarText(std::time_t t) {
    std::tm tm{};
    // The "?" stands when the time cannot be converted. The text ends in its own newline, so
    // together with the newline of the caller's format each entry is followed by a blank line.
    char text[32] = "?\n";
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &tm);
    return text;
}

// Reads the whole folder into memory, prints and counts it, and only then descends. Returns 1 when
// this folder and, if recursive, every folder below it could be opened, else 0. The three totals
// must not be null; they are cleared first and hold whatever could be read, even when the result
// is 0. The folder itself is not counted in dirs, only the ones found inside it.
int listLevel(const std::string& path, std::FILE* stream, std::uint64_t* bytes, unsigned long* files,
              unsigned long* dirs, bool recursive, int depth) {
    *bytes = 0;
    *files = 0;
    *dirs = 0;
    // The underline is one longer than the path to cover the colon: "/system" has 7 characters and
    // gets 8 signs.
    if (stream != nullptr) std::fprintf(stream, "\n%s:\n%s\n", path.c_str(), std::string(path.size() + 1, '=').c_str());
    ios::OpenDir dir = path.size() <= kMaxPath && depth <= kMaxDepth ? ios::iosOpenDir(path.c_str()) : nullptr;
    if (dir == nullptr) {
        board::log("ERROR Can't open directory %s\n", path.c_str());
        return 0;
    }
    std::vector<Entry> entries;
    std::string name;
    for (int read = 1; ios::iosReadDir(dir.get(), &name) == 1; ++read) {
        entries.push_back(entryOf(path + "/" + name, name));
        // One tick of delay after every 25 entries lets other tasks run while a large folder is
        // read.
        if (read % kEntriesPerPause == 0) taskDelay(1);
    }
    // Closed before the recursion below, so a deep tree never holds more than one folder open at a
    // time.
    dir.reset();
    int result = 1;
    // One pass per kind groups the output into folders, specials, files and unknowns; within a
    // kind the entries keep the order in which they were read.
    for (Kind pass : {Kind::Directory, Kind::Special, Kind::File, Kind::Unknown}) {
        for (const Entry& e : entries) {
            if (e.kind != pass) continue;
            if (stream != nullptr) {
                if (pass == Kind::Directory) {
                    std::fprintf(stream, "%-40s%-10s%s\n", e.name.c_str(), "<DIR>", calendarText(e.modified).c_str());
                } else if (pass == Kind::Special) {
                    std::fprintf(stream, "%-40s%-10s%s\n", e.name.c_str(), "<SPECIAL>",
                                 calendarText(e.modified).c_str());
                } else if (pass == Kind::File) {
                    std::fprintf(stream, "%-40s%-10lld%s\n", e.name.c_str(), static_cast<long long>(e.size),
                                 calendarText(e.modified).c_str());
                } else {
                    std::fprintf(stream, "%-40s?\n", e.name.c_str());
                }
            }
            if (pass == Kind::Directory) ++*dirs;
            if (pass == Kind::Special || pass == Kind::File) ++*files;
            *bytes += e.size;
        }
    }
    // Printed before the subfolders are added, so this line covers the folder's own entries only,
    // even in a recursive listing.
    if (stream != nullptr)
        std::fprintf(stream, "\n%lu bytes in %lu files and %lu dirs\n", static_cast<unsigned long>(*bytes), *files,
                     *dirs);
    if (!recursive) return result;
    for (const Entry& e : entries) {
        if (e.kind != Kind::Directory) continue;
        std::uint64_t b = 0;
        unsigned long f = 0, d = 0;
        // A subfolder that fails turns the result to 0, but its siblings are still visited and its
        // partial totals are still added.
        if (listLevel(path + "/" + e.name, stream, &b, &f, &d, true, depth + 1) == 0) result = 0;
        *bytes += b;
        *files += f;
        *dirs += d;
    }
    return result;
}

}  // namespace

int listDir(const char* path, std::FILE* stream, std::uint64_t* bytes, unsigned long* files, unsigned long* dirs,
            int recursive) {
    // Local totals let the caller pass null for those it does not want, while listLevel can write
    // to all three. A null path returns 0 with zero totals.
    std::uint64_t b = 0;
    unsigned long f = 0, d = 0;
    const int rc = path == nullptr ? 0 : listLevel(path, stream, &b, &f, &d, recursive != 0, 0);
    if (bytes != nullptr) *bytes = b;
    if (files != nullptr) *files = f;
    if (dirs != nullptr) *dirs = d;
    return rc;
}

// Returns the free bytes and, when a stream is given, prints a usage report. 0 can mean a full
// drive as well as one that is not installed or gives no status; only the failures are logged.
std::uint64_t listFFSProperties(int drive, std::FILE* stream) {
    const FlashVol* vol = getFlashVol(drive);
    // The history drive is no FAT volume: it is there when the history file system serves its name.
    const bool installed =
        vol != nullptr && (drive == 2 ? ios::iosDevExists(vol->mountName) : bspFlashDriveExists(drive) != 0);
    if (!installed) {
        board::log("\nERROR %s drive not installed\n", vol != nullptr ? vol->mountName : "?");
        return 0;
    }
    ios::FsStat fs;
    if (ios::iosStatfs(vol->mountName, &fs) != 0) {
        board::log("\nERROR Can't get %s directory status\n", vol->mountName);
        return 0;
    }
    // Free space never passes the volume's usable blocks.
    const std::uint64_t freeBytes = std::uint64_t{fs.blockSize} * std::min(fs.freeBlocks, fs.totalBlocks);
    // For drive 0 this is less than the region, because the boot area is taken off: 16 MiB less
    // 0x280000 leaves 14155776 bytes, printed as 13.50MB.
    const std::uint64_t capacity = board::flashVolumeCapacity(drive);
    // Used space comes from walking the whole drive, so a caller that needs only the free bytes
    // avoids that cost by passing a null stream.
    if (stream != nullptr) {
        std::uint64_t used = 0;
        unsigned long files = 0, dirs = 0;
        listDir(vol->mountName, nullptr, &used, &files, &dirs, 1);
        const std::string rule(74, '=');
        auto mb = [](std::uint64_t v) { return static_cast<double>(v) / 1048576.0; };
        std::fprintf(stream, "\n%s:\n%s\n", vol->mountName, rule.c_str());
        std::fprintf(stream, "Used space : %8lu bytes, %5.2fMB  in %lu files and %lu dirs\n",
                     static_cast<unsigned long>(used), mb(used), files, dirs);
        std::fprintf(stream, "Free space : %8lu bytes, %5.2fMB\n", static_cast<unsigned long>(freeBytes),
                     mb(freeBytes));
        std::fprintf(stream, "Capacity   : %8lu bytes, %5.2fMB\n", static_cast<unsigned long>(capacity), mb(capacity));
        std::fprintf(stream, "%s\n", rule.c_str());
    }
    return freeBytes;
}
