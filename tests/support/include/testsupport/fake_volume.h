#pragma once
// A small in-memory volume behind the I/O system's driver interface, with fault injection: short
// writes, failed creates and removes, and a settable free space.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ios/ios.h"

namespace historytest {

class FakeVolume : public ios::Driver {
public:
    struct Node {
        bool directory = false;
        std::vector<unsigned char> data;
        std::uint8_t attributes = 0;
    };

    FakeVolume() { nodes_[""] = Node{true, {}, 0}; }

    // Faults and sizes.
    std::uint32_t blockSize = 512;
    std::uint32_t totalBlocks = 65536;
    std::uint32_t freeBlocks = 60000;
    long shortWriteLimit = -1;         // >= 0: every write stores at most this many bytes
    std::set<std::string> failCreate;  // device paths whose creation fails
    bool failEveryCreate = false;
    std::set<std::string> failRemove;  // device paths whose removal fails
    int removals = 0;

    // Direct access for tests (device paths, no leading slash).
    void put(const std::string& path, std::vector<unsigned char> data, std::uint8_t attributes = 0);
    void putDir(const std::string& path);
    bool exists(const std::string& path) const { return nodes_.count(path) != 0; }
    const Node* node(const std::string& path) const;
    std::vector<std::string> files() const;  // every file path, sorted

    int open(const std::string& path, int flags, int mode) override;
    long read(int handle, char* buffer, std::size_t length) override;
    long write(int handle, const char* buffer, std::size_t length) override;
    int close(int handle) override;
    long lseek(int handle, long offset, int whence) override;
    int ioctl(int handle, int function, std::intptr_t arg) override;
    int openDir(const std::string& path) override;
    int readDir(int handle, std::string* name) override;
    int closeDir(int handle) override;
    int unlink(const std::string& path) override;
    int rename(const std::string& from, const std::string& to) override;
    int mkdir(const std::string& path) override;
    int rmdir(const std::string& path) override;
    int stat(const std::string& path, ios::FileStat* out) override;

private:
    struct Handle {
        std::string path;
        long pos = 0;
        bool append = false;
    };
    struct DirHandle {
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    static std::string parent(const std::string& path);
    std::vector<std::string> children(const std::string& path) const;

    std::map<std::string, Node> nodes_;
    std::map<int, Handle> handles_;
    std::map<int, DirHandle> dirs_;
    int nextHandle_ = 1;
};

}  // namespace historytest
