#pragma once
// Host files that must survive a power cut whole: a file is replaced by writing a temporary file
// beside it, syncing it, renaming it over the old one and syncing the folder, so that a cut at
// any moment leaves the old file or the new one. Every step passes the power gate ("file").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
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

// The file's name for the power gate: its inode number while a gate watches, else 0.
inline std::uint64_t gateAddress(int fd) {
    struct stat st {};
    return power_gate::watched() && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

inline bool writeBytes(int fd, const char* bytes, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A write the coming power cut loses: what the bytes from offset at on held before it is kept, and
// put back at the cut through a descriptor of its own (the file may be closed, renamed or replaced
// by then). Bytes the write added after the old end go again, as a hole where later writes went
// further.
inline void loseAtCutAt(int fd, off_t at, std::size_t length) {
    struct stat st {};
    // Opened anew for reading and writing (the caller's may be write-only), the same file whatever
    // its name becomes.
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (at < 0 || own < 0 || ::fstat(fd, &st) != 0) {
        if (own >= 0) ::close(own);
        return;
    }
    const off_t end = at + static_cast<off_t>(length);
    const off_t oldEnd = std::min(std::max(st.st_size, at), end);
    std::string old(static_cast<std::size_t>(oldEnd - at), '\0');
    if (::pread(own, old.data(), old.size(), at) != static_cast<ssize_t>(old.size())) old.clear();
    struct Own {
        explicit Own(int descriptor) : fd(descriptor) {}
        ~Own() { ::close(fd); }
        Own(const Own&) = delete;
        Own& operator=(const Own&) = delete;
        int fd;
    };
    auto file = std::make_shared<Own>(own);
    power_gate::loseAtCut([file, at, end, old, oldEnd] {
        struct stat now {};
        if (::fstat(file->fd, &now) != 0 || now.st_size <= at) return;  // truncated since
        const auto kept = std::min<std::size_t>(old.size(), static_cast<std::size_t>(now.st_size - at));
        static_cast<void>(::pwrite(file->fd, old.data(), kept, at));
        if (now.st_size > end) {
            const std::string hole(static_cast<std::size_t>(end - oldEnd), '\0');
            static_cast<void>(::pwrite(file->fd, hole.data(), hole.size(), oldEnd));
        } else if (now.st_size > oldEnd) {
            static_cast<void>(::ftruncate(file->fd, oldEnd));
        }
    });
}

// The same for a write at the file position.
inline void loseAtCut(int fd, std::size_t length) { loseAtCutAt(fd, ::lseek(fd, 0, SEEK_CUR), length); }

// write(2) of the whole buffer through the power gate: a torn write stores its prefix (and the next
// byte garbled, when the gate says so), then cuts; a lost one is stored until the cut takes it back.
inline bool writeAll(int fd, const char* bytes, std::size_t length) {
    const power_gate::Verdict verdict = power_gate::write("file", gateAddress(fd), static_cast<std::uint32_t>(length));
    if (verdict.kind == power_gate::Verdict::Fail) {
        errno = EIO;
        return false;
    }
    if (verdict.kind == power_gate::Verdict::Dropped) return true;
    if (verdict.kind == power_gate::Verdict::Lost) loseAtCut(fd, length);
    if (verdict.kind != power_gate::Verdict::Torn) return writeBytes(fd, bytes, length);
    const std::size_t kept = std::min<std::size_t>(verdict.keep, length);
    if (writeBytes(fd, bytes, kept) && verdict.flip != 0 && kept < length) {
        const char wrong = static_cast<char>(power_gate::garbled(static_cast<std::uint8_t>(bytes[kept]), verdict));
        writeBytes(fd, &wrong, 1);
    }
    power_gate::cut();
    return false;
}

// fsync(2), made known to the power gate: what was written before it can no longer be lost.
inline bool sync(int fd) {
    if (::fsync(fd) != 0) return false;
    if (power_gate::watched()) power_gate::synced("file", gateAddress(fd));
    return true;
}

// The whole of length at offset, over short transfers and signals; false on an error or the file's
// end. Neither passes the power gate: for reads, and for files no power cut of the board touches.
template <typename Transfer>
bool transferAll(std::size_t length, off_t offset, Transfer transfer) {
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = transfer(done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
inline bool preadAll(int fd, void* out, std::size_t length, off_t offset) {
    auto* b = static_cast<char*>(out);
    return transferAll(length, offset,
                       [&](std::size_t at, std::size_t n, off_t o) { return ::pread(fd, b + at, n, o); });
}
inline bool pwriteAll(int fd, const void* bytes, std::size_t length, off_t offset) {
    const auto* b = static_cast<const char*>(bytes);
    return transferAll(length, offset,
                       [&](std::size_t at, std::size_t n, off_t o) { return ::pwrite(fd, b + at, n, o); });
}

// The memory files: written only to put the memories on the host's disk, at offsets, through the
// power gate as device "host" (a power cut of the board does not reach them; a host power loss
// loses what was not synced), and synced with fdatasync(2).
inline bool writeAllAt(int fd, const void* bytes, std::size_t length, off_t offset) {
    const power_gate::Verdict verdict = power_gate::write("host", gateAddress(fd), static_cast<std::uint32_t>(length));
    if (verdict.kind == power_gate::Verdict::Fail) {
        errno = EIO;
        return false;
    }
    if (verdict.kind == power_gate::Verdict::Dropped) return true;
    if (verdict.kind == power_gate::Verdict::Lost) loseAtCutAt(fd, offset, length);
    const std::size_t kept =
        verdict.kind == power_gate::Verdict::Torn ? std::min<std::size_t>(verdict.keep, length) : length;
    if (!pwriteAll(fd, bytes, kept, offset)) return false;
    if (verdict.kind == power_gate::Verdict::Torn) power_gate::cut();
    return true;
}

inline bool datasync(int fd) {
    if (::fdatasync(fd) != 0) return false;
    if (power_gate::watched()) power_gate::synced("host", gateAddress(fd));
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
    const bool written = writeAll(fd, text.data(), text.size()) && sync(fd);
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
