/*
 * Three copies, from a digest-checked file, a plain local file and an FTP server, follow one
 * pattern: read a piece, write it to a ReplacingFile, and commit only when the last read returned
 * 0 and no write failed. A failure before the commit leaves the temporary file to the
 * ReplacingFile's destructor, which removes it. The plain and the remote copy share copyPieces,
 * which takes the read as a callable; the digest-checked copy runs its own loop without marks or
 * pauses.
 */
#include "filecopy/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filecopy/replacing_file.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "net/ftp_client.h"

namespace {

constexpr std::size_t kMd5Piece = 5120;
constexpr std::size_t kCopyPiece = 8192;
constexpr std::size_t kRemotePathMax = 149;  // the path's work buffer holds 150 bytes
constexpr std::size_t kIdentityBuffer = 101;
constexpr int kRemotePauseTicks = 2;
constexpr int kLocalPauseTicks = 1;

void progress(const char* mark) {
    // The marks carry no line end, so without the flush a line-buffered stdout would hold them
    // back.
    std::printf("%s", mark);
    std::fflush(stdout);
}

// Copies piece by piece from read into the destination, with a progress mark and a pause per
// piece. The last read's result (0 at the end, negative on an error), or 1 when writing failed.
template <typename Read>
long copyPieces(Read read, filecopy::ReplacingFile& out, const char* destination, int pauseTicks, bool* writeFailed) {
    // When each read fills the buffer, 20000 bytes go as 8192, 8192 and 3616, then a read of 0
    // ends the loop: four marks and three pauses.
    auto buffer = std::make_unique<char[]>(kCopyPiece);
    long n = 0;
    for (;;) {
        progress(",");
        n = read(buffer.get(), kCopyPiece);
        if (n <= 0) break;
        // After a failed write n still holds the positive count of the last read, so callers must
        // look at the flag to learn of it.
        if (!out.write(buffer.get(), static_cast<std::size_t>(n))) {
            std::printf("\nERROR During write to %s", destination);
            *writeFailed = true;
            break;
        }
        taskDelay(pauseTicks);
    }
    progress("\n");
    return n;
}

bool exists(const char* path) {
    // A file that cannot be opened for reading counts as missing.
    const int fd = ios::iosOpen(path, O_RDONLY);
    if (fd < 0) return false;
    ios::iosClose(fd);
    return true;
}

}  // namespace

int copyFileMd5(const char* source, const char* destination, int overwrite) {
    if (source == nullptr || destination == nullptr) return 0;
    // Answered before the digest check, so an existing destination gives 1 even when the source or
    // its digest file is missing.
    if (overwrite == 0 && exists(destination)) return 1;
    if (checkFileMd5(source) == 0) return 0;
    filecopy::ReplacingFile out;
    const int in = ios::iosOpen(source, O_RDONLY);
    // When the source does not open, out.open is not reached and no temporary file is made.
    if (in < 0 || !out.open(destination)) {
        if (in >= 0) ios::iosClose(in);
        return 0;
    }
    auto buffer = std::make_unique<char[]>(kMd5Piece);
    long n = 0;
    bool ok = true;
    while (ok && (n = ios::iosRead(in, buffer.get(), kMd5Piece)) > 0)
        ok = out.write(buffer.get(), static_cast<std::size_t>(n));
    ios::iosClose(in);
    // A failed write leaves n positive and a read error leaves it negative; commit runs only when
    // neither happened.
    return ok && n == 0 && out.commit() ? 1 : 0;
}

int copyLocalFile(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) return 0;
    filecopy::ReplacingFile out;
    // The temporary file is made before the source is opened; if the source then fails, out's
    // destructor removes it.
    if (!out.open(destination)) {
        std::printf("ERROR Can't open %s for writing\n", destination);
        return 0;
    }
    const int in = ios::iosOpen(source, O_RDONLY);
    if (in < 0) {
        std::printf("ERROR Can't open %s for reading\n", source);
        return 0;
    }
    bool writeFailed = false;
    const long last = copyPieces([in](char* b, std::size_t n) { return ios::iosRead(in, b, n); }, out, destination,
                                 kLocalPauseTicks, &writeFailed);
    ios::iosClose(in);
    if (!writeFailed && last < 0) std::printf("ERROR During read from %s\n", source);
    return !writeFailed && last == 0 && out.commit() ? 1 : 0;
}

int copyFileFromRemote(const char* host, const char* remotePath, const char* localPath) {
    if (host == nullptr || remotePath == nullptr || localPath == nullptr) return 0;
    std::printf("Copying %s...\n", remotePath);
    const std::string path(remotePath);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        std::printf("ERROR File name %s:%s must include path\n", host, remotePath);
        return 0;
    }
    if (path.size() > kRemotePathMax) {
        std::printf("ERROR File name %s:%s is too long\n", host, remotePath);
        return 0;
    }
    char user[kIdentityBuffer] = "";
    char password[kIdentityBuffer] = "";
    remCurIdGet(user, password);
    // A line break would end the command early and let the text send commands of its own.
    for (const char* text : {host, remotePath, static_cast<const char*>(user), static_cast<const char*>(password)}) {
        if (std::strpbrk(text, "\r\n") != nullptr) {
            std::printf("ERROR Can't open %s:%s for reading: line break in a name\n", host, remotePath);
            return 0;
        }
    }
    std::printf("Copying %s:%s to %s\n", host, remotePath, localPath);
    std::fflush(stdout);
    // "/system/a.bin" splits into "/system" and "a.bin". For "/a.bin" the slash is at 0 and the
    // cut would give an empty directory, so "/" is used.
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    const std::string file = path.substr(slash + 1);
    int ctrl = -1, data = -1;
    if (ftpXfer(host, user, password, "", "RETR %s", directory.c_str(), file.c_str(), &ctrl, &data) != 0) {
        std::printf("ERROR Can't open %s:%s %s:%s for reading\n", host, remotePath, user, "****");
        std::printf("Error : Check cable, settings, path & filename\n");
        return 0;
    }
    bool ok = false;
    filecopy::ReplacingFile out;
    if (!out.open(localPath)) {
        std::printf("ERROR Can't open %s for writing\n", localPath);
    } else {
        bool writeFailed = false;
        const long last = copyPieces([data](char* b, std::size_t n) { return ftpDataRead(data, b, n); }, out, localPath,
                                     kRemotePauseTicks, &writeFailed);
        if (!writeFailed && last < 0) std::printf("ERROR During read from %s:%s\n", host, remotePath);
        ok = !writeFailed && last == 0;
    }
    // Closed before the reply is awaited, also when the local file failed and data is still
    // unread, so the server is not left sending to a connection nobody reads.
    close(data);
    // Only the server's word that the whole file went out makes the copy good.
    const int reply = ftpReplyGet(ctrl, true);
    // 226 and 250 are FTP's replies for a completed transfer. Testing ok first keeps an earlier
    // failure from being reported a second time.
    if (ok && reply != 226 && reply != 250) {
        std::printf("ERROR Transfer of %s:%s not completed (reply %d)\n", host, remotePath, reply);
        ok = false;
    }
    ftpCommand(ctrl, "QUIT");
    close(ctrl);
    // The old local file is replaced only here, after both the end of the data and the server's
    // reply have been checked.
    if (ok && !out.commit()) ok = false;
    return ok ? 1 : 0;
}
