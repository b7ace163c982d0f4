#pragma once
// Host files that must survive a power cut whole: a file is replaced by writing a temporary file
// beside it, syncing it, renaming it over the old one and syncing the folder, so that a cut at
// any moment leaves the old file or the new one. Every step passes the power gate ("file").
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/power_gate.h"

namespace durable_file {

inline std::string temporaryOf(const std::string& path) { return path + ".tmp"; }

inline std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename or creation in the folder durable.
inline bool syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// write(2) of the whole buffer through the power gate: a torn write stores its prefix, then cuts.
inline bool writeAll(int fd, const char* bytes, std::size_t length) {
    const power_gate::Verdict verdict = power_gate::write("file", 0, static_cast<std::uint32_t>(length));
    if (verdict.kind == power_gate::Verdict::Fail) {
        errno = EIO;
        return false;
    }
    if (verdict.kind == power_gate::Verdict::Dropped) return true;
    const bool torn = verdict.kind == power_gate::Verdict::Torn;
    std::size_t left = torn ? std::min<std::size_t>(verdict.keep, length) : length;
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    if (torn) power_gate::cut();
    return true;
}

// rename(2) through the power gate (a cut falls before it or after it), then the folder synced.
inline bool renameSynced(const std::string& from, const std::string& to) {
    const power_gate::Verdict verdict = power_gate::write("file", 0, 1);
    if (verdict.kind == power_gate::Verdict::Torn) power_gate::cut();
    if (verdict.kind == power_gate::Verdict::Fail) return false;
    if (verdict.kind == power_gate::Verdict::Dropped) return true;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    return syncFolder(folderOf(to)) && (folderOf(from) == folderOf(to) || syncFolder(folderOf(from)));
}

// Replaces path with text (temporary file, fsync, rename, folder fsync); false, with the old file
// untouched and no temporary left, on failure.
inline bool replace(const std::string& path, const std::string& text) {
    const std::string temporary = temporaryOf(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || !renameSynced(temporary, path)) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A temporary file left by a replace that a power cut interrupted: the file itself is still the
// old one (or missing), so the temporary is only removed.
inline void removeLeftover(const std::string& path) { ::unlink(temporaryOf(path).c_str()); }

}  // namespace durable_file
