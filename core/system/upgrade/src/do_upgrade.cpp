// Installing a package: the decompression task streams the archive through the extraction pipe to
// the tar reader, which unpacks it into the target folder, where the script then runs.
#include <fcntl.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "kernel/delete_safe.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "upgrade/package_origin.h"
#include "upgrade/tar_extract.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kPipe = "/pipe/extract";
constexpr int kPipeMessages = 64;
constexpr int kPipeMessageSize = 16384;
constexpr int kSettleTicks = 60;
constexpr int kDrainWaits = 20;

// The reading end of the extraction pipe. Closing it reads what is left until the decompression
// task ends the stream, so that task never waits on a full pipe and the pipe is gone afterwards,
// also when the install unwinds.
class PipeReader {
public:
    explicit PipeReader(int fd) : fd_(fd) {}
    ~PipeReader() {
        DeleteSafeSection safe;
        auto piece = std::make_unique<char[]>(kPipeMessageSize);
        while (ios::iosRead(fd_, piece.get(), kPipeMessageSize) > 0) {
        }
        ios::iosClose(fd_);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void extractGzipToPipe(std::intptr_t gzipFile) {
    gzFile gz = reinterpret_cast<gzFile>(gzipFile);
    const int fd = ios::iosOpen(kPipe, O_WRONLY);
    if (fd < 0) std::printf("CANNOT_OPEN_PIPE\n");
    std::unique_ptr<char[]> buffer(fd >= 0 ? new (std::nothrow) char[kPipeMessageSize] : nullptr);
    if (fd >= 0 && !buffer) std::printf("BUFFER_ALLOC_FAILED\n");
    while (buffer) {
        const int n = gzread(gz, buffer.get(), kPipeMessageSize);
        if (n == 0) break;
        if (n < 0) {
            std::printf("GZIP_READ_FAILED\n");
            break;
        }
        if (ios::iosWrite(fd, buffer.get(), static_cast<std::size_t>(n)) != n) {
            std::printf("PIPE_WRITE_FAILED\n");
            break;
        }
    }
    buffer.reset();
    int waits = 0;
    for (int queued = 1; fd >= 0 && waits < kDrainWaits; ++waits) {
        if (ios::iosIoctl(fd, ios::FIONMSGS, reinterpret_cast<std::intptr_t>(&queued)) != 0 || queued == 0) break;
        taskDelay(kSettleTicks);
    }
    gzclose(gz);
    if (fd >= 0) ios::iosClose(fd);
    ios::pipeDevDelete(kPipe);
    if (waits == kDrainWaits) std::printf("TAR_EXTRACT_TIMEOUT\n");
}

int doUpgrade(const char* packagePath, const char* targetDirectory, UpgradeMessageCallback messageCallback) {
    const std::optional<std::string> host = ios::iosHostPath(packagePath);
    // Closed here until the decompression task takes it over, also when a report unwinds.
    std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(host ? gzopen(host->c_str(), "rb") : nullptr, gzclose);
    if (gz == nullptr) {
        messageCallback("Cannot open upgrade.tgz file");
        return -1;
    }
    if (!upgrading::packageOriginAccepted(packagePath, messageCallback) ||
        ios::pipeDevCreate(kPipe, kPipeMessages, kPipeMessageSize) != 0)
        return -1;
    const int fd = ios::iosOpen(kPipe, O_RDONLY);
    if (fd < 0 ||
        taskSpawn(task_table::kGzipExtract, extractGzipToPipe, reinterpret_cast<std::intptr_t>(gz.get())) == ERROR) {
        if (fd >= 0) ios::iosClose(fd);
        ios::pipeDevDelete(kPipe);
        return -1;
    }
    gz.release();
    int extracted = -1;
    const std::string target(targetDirectory);
    {
        PipeReader pipe(fd);
        taskDelay(kSettleTicks);
        extracted = upgrading::tarExtract(pipe.fd(), target);
    }
    int result = -1;
    if (extracted != 0) {
        messageCallback("Tar Extract failed (Corrupt upgrade.tar file?)");
    } else {
        const std::string script = target + (target.empty() || target.back() == '/' ? "" : "/") + "upgrade.xml";
        result = upgradeRead(script.c_str(), targetDirectory, messageCallback);
    }
    std::printf("upgrade finished\r\n");
    return result;
}
