// History volume operations over the I/O system.
#include "history/history_fs.h"

#include <fcntl.h>

#include "ios/ios.h"

namespace history {
namespace {

bool removeOnce(const std::string& path) {
    ios::FileStat st;
    if (ios::iosStat(path.c_str(), &st) == 0 && st.isDirectory) return ios::iosRmdir(path.c_str()) == 0;
    return ios::iosUnlink(path.c_str()) == 0;
}

}  // namespace

bool forceRemove(const std::string& path) {
    if (removeOnce(path)) return true;
    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ios::FileStat st;
    bool cleared = false;
    if (ios::iosFstat(fd, &st) == 0 && (st.attributes & 0x01) != 0) {
        cleared = ios::iosIoctl(fd, ios::kFioAttribSet, st.attributes & ~0x01) == 0;
    }
    ios::iosClose(fd);
    return cleared && removeOnce(path);
}

bool isDirectory(const std::string& path) { return ios::iosOpenDir(path.c_str()) != nullptr; }

bool ensureDirectory(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (isDirectory(path) || ios::iosMkdir(path.c_str()) == 0) return true;
    }
    return false;
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    const ios::OpenDir dir = ios::iosOpenDir(path.c_str());
    if (dir == nullptr) return names;
    std::string name;
    while (ios::iosReadDir(dir.get(), &name) == 1) names.push_back(name);
    return names;
}

bool createEmptyFile(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ios::iosOpen(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) return ios::iosClose(fd) == 0;
    }
    return false;
}

bool readFile(const std::string& path, std::vector<u8>* out) {
    out->clear();
    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char chunk[4096];
    long got = 0;
    while ((got = ios::iosRead(fd, chunk, sizeof chunk)) > 0) out->insert(out->end(), chunk, chunk + got);
    ios::iosClose(fd);
    return got == 0;
}

}  // namespace history
