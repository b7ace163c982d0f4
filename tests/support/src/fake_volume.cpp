/*
 * Keeps a file system in memory as a map from path to node and answers file and directory calls
 * from it, mostly with -1 and errno on failure. A file handle holds a path and a position, not a
 * node, so each call looks the node up again. File and directory handles take their numbers from
 * one counter but live in separate tables. Tests fill the tree with put() and putDir(), and
 * provoke errors through the failure sets and the short-write limit.
 */
#include "testsupport/fake_volume.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace historytest {

// "a/b/c" gives "a/b"; a name without a slash gives "", which stands for the root.
std::string FakeVolume::parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::vector<std::string> FakeVolume::children(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& [p, n] : nodes_) {
        // Direct children only, by bare name: under "a", "a/b" is cut after two characters to "b".
        // The root has no slash to skip, and counts as its own parent, so it must be kept out.
        if (!p.empty() && p != path && parent(p) == path) out.push_back(p.substr(path.empty() ? 0 : path.size() + 1));
    }
    return out;
}

void FakeVolume::put(const std::string& path, std::vector<unsigned char> data, std::uint8_t attributes) {
    // Missing parent directories are made first; a node already at the path is replaced whole.
    putDir(parent(path));
    nodes_[path] = Node{false, std::move(data), attributes};
}

void FakeVolume::putDir(const std::string& path) {
    if (path.empty()) return;
    putDir(parent(path));
    // An existing directory keeps its attributes, since only the flag is set.
    nodes_[path].directory = true;
}

const FakeVolume::Node* FakeVolume::node(const std::string& path) const {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<std::string> FakeVolume::files() const {
    std::vector<std::string> out;
    for (const auto& [p, n] : nodes_) {
        if (!n.directory) out.push_back(p);
    }
    return out;
}

int FakeVolume::open(const std::string& path, int flags, int) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        if ((flags & O_CREAT) == 0 || failCreate.count(path) != 0 || failEveryCreate) {
            errno = ENOENT;
            return -1;
        }
        // Creating a file does not create its directory: the parent must already be there.
        const auto p = nodes_.find(parent(path));
        if (p == nodes_.end() || !p->second.directory) {
            errno = ENOENT;
            return -1;
        }
        it = nodes_.emplace(path, Node{}).first;
    } else if ((flags & O_CREAT) != 0 && (failCreate.count(path) != 0 || failEveryCreate)) {
        errno = EIO;
        return -1;
    }
    if (it->second.directory && (flags & O_ACCMODE) != O_RDONLY) {
        errno = EISDIR;
        return -1;
    }
    // Other handles on the file keep their positions, so a later write through one of them can
    // start past the new end.
    if ((flags & O_TRUNC) != 0) it->second.data.clear();
    handles_[nextHandle_] = Handle{path, 0, (flags & O_APPEND) != 0};
    return nextHandle_++;
}

long FakeVolume::read(int handle, char* buffer, std::size_t length) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || nodes_.count(it->second.path) == 0) return -1;
    const auto& data = nodes_[it->second.path].data;
    if (nodes_[it->second.path].directory) {
        errno = EISDIR;
        return -1;
    }
    // Only what is left is read: at position 8 of 10 bytes, a request for 4 returns 2, and at the
    // end it returns 0.
    const long n = std::max(0L, std::min(static_cast<long>(length), static_cast<long>(data.size()) - it->second.pos));
    std::copy_n(data.begin() + it->second.pos, n, buffer);
    it->second.pos += n;
    return n;
}

long FakeVolume::write(int handle, const char* buffer, std::size_t length) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || nodes_.count(it->second.path) == 0) return -1;
    auto& data = nodes_[it->second.path].data;
    long n = static_cast<long>(length);
    // A negative limit means no limit; otherwise one call takes at most this many bytes and the
    // caller has to write the rest.
    if (shortWriteLimit >= 0) n = std::min(n, shortWriteLimit);
    // Append mode moves to the end before each write, whatever lseek() set.
    if (it->second.append) it->second.pos = static_cast<long>(data.size());
    const auto pos = static_cast<std::size_t>(it->second.pos);
    if (pos > data.size()) data.resize(pos);  // a write past the end leaves a hole of zeros
    // The part over existing bytes is overwritten and the rest appended: 5 bytes at position 8 of
    // 10 replace 2 and add 3, for a size of 13.
    const std::size_t over = std::min(data.size() - pos, static_cast<std::size_t>(n));
    std::copy_n(buffer, over, data.begin() + static_cast<long>(pos));
    data.insert(data.end(), buffer + over, buffer + n);
    it->second.pos += n;
    return n;
}

int FakeVolume::close(int handle) { return handles_.erase(handle) == 1 ? 0 : -1; }

// A position past the end is accepted; the file grows only when something is written there.
long FakeVolume::lseek(int handle, long offset, int whence) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return -1;
    const long size = static_cast<long>(nodes_[it->second.path].data.size());
    const long base = whence == SEEK_END ? size : (whence == SEEK_CUR ? it->second.pos : 0);
    it->second.pos = base + offset;
    return it->second.pos;
}

// The argument is a pointer to fill for the two queries, but the value itself when attributes are
// set.
int FakeVolume::ioctl(int handle, int function, std::intptr_t arg) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return -1;
    Node& n = nodes_[it->second.path];
    switch (function) {
        case ios::kFioFstatGet: {
            auto* st = reinterpret_cast<ios::FileStat*>(arg);
            st->isDirectory = n.directory;
            st->size = n.data.size();
            st->attributes = n.attributes;
            return 0;
        }
        case ios::kFioAttribSet: n.attributes = static_cast<std::uint8_t>(arg); return 0;
        case ios::kFioStatfsGet: *reinterpret_cast<ios::FsStat*>(arg) = {blockSize, totalBlocks, freeBlocks}; return 0;
        default: errno = ENOTSUP; return -1;
    }
}

int FakeVolume::openDir(const std::string& path) {
    const auto it = nodes_.find(path);
    if (it == nodes_.end() || !it->second.directory) {
        errno = ENOTDIR;
        return -1;
    }
    // The names are copied here, so nodes added or removed later do not change a listing in
    // progress.
    dirs_[nextHandle_] = DirHandle{children(path), 0};
    return nextHandle_++;
}

// Returns 1 with a name, 0 at the end of the listing and -1 for an unknown handle.
int FakeVolume::readDir(int handle, std::string* name) {
    auto it = dirs_.find(handle);
    if (it == dirs_.end()) return -1;
    if (it->second.next >= it->second.names.size()) return 0;
    *name = it->second.names[it->second.next++];
    return 1;
}

int FakeVolume::closeDir(int handle) { return dirs_.erase(handle) == 1 ? 0 : -1; }

// Every refusal, a missing path included, reports EACCES. Attribute bit 0x01 protects a file from
// removal.
int FakeVolume::unlink(const std::string& path) {
    const auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.directory || failRemove.count(path) != 0 ||
        (it->second.attributes & 0x01) != 0) {
        errno = EACCES;
        return -1;
    }
    nodes_.erase(it);
    ++removals;
    return 0;
}

int FakeVolume::rename(const std::string&, const std::string&) {
    errno = ENOTSUP;
    return -1;
}

// The parent must exist; its absence and a provoked failure report EEXIST too.
int FakeVolume::mkdir(const std::string& path) {
    if (nodes_.count(path) != 0 || failCreate.count(path) != 0 || nodes_.count(parent(path)) == 0) {
        errno = EEXIST;
        return -1;
    }
    nodes_[path].directory = true;
    return 0;
}

// Removes only an empty directory and never the root; every refusal reports ENOTEMPTY.
int FakeVolume::rmdir(const std::string& path) {
    const auto it = nodes_.find(path);
    if (path.empty() || it == nodes_.end() || !it->second.directory || !children(path).empty() ||
        failRemove.count(path) != 0) {
        errno = ENOTEMPTY;
        return -1;
    }
    nodes_.erase(it);
    ++removals;
    return 0;
}

int FakeVolume::stat(const std::string& path, ios::FileStat* out) {
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        errno = ENOENT;
        return -1;
    }
    out->isDirectory = it->second.directory;
    out->size = it->second.data.size();
    out->attributes = it->second.attributes;
    return 0;
}

}  // namespace historytest
