#pragma once
// The base of the character devices (pipes, serial lines): one stream opened by the device's own
// name, with no position, no folders and no files, so those calls are refused here once.
#include <cerrno>
#include <string>

#include "ios/ios.h"

namespace ios {

class CharacterDriver : public Driver {
public:
    int open(const std::string& path, int, int) override { return path.empty() ? 0 : fail(ENOENT); }
    int close(int) override { return 0; }
    long lseek(int, long, int) override { return fail(ESPIPE); }
    int openDir(const std::string&) override { return fail(ENOTDIR); }
    int readDir(int, std::string*) override { return fail(ENOTDIR); }
    int closeDir(int) override { return fail(ENOTDIR); }
    int unlink(const std::string&) override { return fail(EPERM); }
    int rename(const std::string&, const std::string&) override { return fail(EPERM); }
    int mkdir(const std::string&) override { return fail(EPERM); }
    int rmdir(const std::string&) override { return fail(EPERM); }
    int stat(const std::string&, FileStat*) override { return fail(ENOTSUP); }

protected:
    // -1 with errno set, the driver interface's failure.
    static int fail(int error) {
        errno = error;
        return -1;
    }
};

}  // namespace ios
