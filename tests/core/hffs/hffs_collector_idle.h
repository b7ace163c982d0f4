#pragma once
// Waiting for the history drive's collector to have nothing left to erase, for power-cut tests
// whose every run must make the same writes: erases still queued when the starting state is saved
// would fall among the scenario's writes wherever the collector task happens to be.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hffs/hffs_drive.h"
#include "ios/ios.h"
#include "kernel/kernel.h"

namespace hffs_test {

// Whether the collector still has blocks to erase (from the drive's diagnostics); path is any
// folder of the mounted drive.
inline bool collectorErasing(const char* path) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* dump = open_memstream(&text, &size);
    const int fd = ios::iosOpen(path, O_RDONLY);
    const int rc = ios::iosIoctl(fd, hffsIoDiags, reinterpret_cast<std::intptr_t>(dump));
    ios::iosClose(fd);
    std::fclose(dump);
    const std::string diags(text, size);
    std::free(text);
    return rc != 0 || diags.find("Blocks in Eraser ...\n    NumBlks=0\n  Block currently being erased ...\n    NONE") ==
                          std::string::npos;
}

// Waits (in a task, on the kernel clock) until the collector is idle; false when it stays busy.
inline bool waitForCollector(const char* path) {
    for (int i = 0; i < 2000; ++i) {
        if (!collectorErasing(path)) return true;
        taskDelay(60);
    }
    return false;
}

}  // namespace hffs_test
