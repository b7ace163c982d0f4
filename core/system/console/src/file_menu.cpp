// The file system menu: usage, the working directory, listings, showing, copying and deleting
// files on the flash drives and the USB stick.
#include <fcntl.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console_menus.h"
#include "console/menu_paths.h"
#include "flashvol/flash_vol.h"
#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "menus.h"

// Room for 120 characters and the closing null. An answer is cut to 120 and a joined path stays
// below that, so the menu never stores a shortened directory.
char currentWorkingDir[121] = "";

namespace console {

// Paths off the menu's drives open nothing.
int openOnDrive(const std::string& path, int flags) {
    // The check comes before the open because the flags may create or empty a file.
    if (!onMenuDrive(path)) {
        errno = ENODEV;
        return -1;
    }
    return ios::iosOpen(path.c_str(), flags);
}

namespace {

constexpr std::size_t kAnswerRoom = 120;
constexpr std::size_t kCopyPiece = 8192;

std::string workingDir() { return currentWorkingDir; }

void setWorkingDir(const std::string& dir) {
    std::snprintf(currentWorkingDir, sizeof currentWorkingDir, "%s", dir.c_str());
}

// "<question>: " and one answer; nullopt when it is empty (the command is cancelled) or the input ended.
std::optional<std::string> askPath(MenuIo& io, const char* question) {
    io.print("%s: ", question);
    std::optional<std::string> answer = io.readLine(kAnswerRoom);
    // An empty answer has to stop here: joined to the working directory "/system" it would give
    // "/system/", the directory itself.
    if (!answer || answer->empty()) return std::nullopt;
    return menuPath(workingDir(), *answer);
}

std::optional<std::string> askFile(MenuIo& io, const char* what) {
    // Holds the longest case: 56 characters of fixed text, 120 of directory, 6 for "delete" and
    // the null make 183.
    char question[200];
    std::snprintf(question, sizeof question, "\nCurrent working directory = %s\nEnter pathname of file to %s",
                  currentWorkingDir, what);
    return askPath(io, question);
}

void changeWorkingDirectory(MenuIo& io) {
    io.print("\nCurrent working directory = %s\nEnter pathname (Return to leave unchanged): ", currentWorkingDir);
    const std::optional<std::string> answer = io.readLine(kAnswerRoom);
    // At the end of the input the directory stays as it was. The answer is stored without being
    // opened; listDirectory tests the drive before using it.
    if (answer) setWorkingDir(changedDirectory(workingDir(), *answer));
}

// The volume's figures, as the file system's own show command gives them.
void dosFsShow(MenuIo& io, const std::string& root) {
    ios::FsStat st{};
    if (ios::iosStatfs(root.c_str(), &st) != 0) {
        io.print("\n%s: no volume information\n", root.c_str());
        return;
    }
    io.print("\nvolume %s\n  bytes per block : %u\n  total blocks    : %u\n  free blocks     : %u\n", root.c_str(),
             st.blockSize, st.totalBlocks, st.freeBlocks);
}

// Asks for the directory first, so a listing also moves the working directory for the commands
// that follow.
void listDirectory(MenuIo& io, bool recursive) {
    changeWorkingDirectory(io);
    const std::string dir = workingDir();
    // A slash after the first character means a place below the drive: "/system" is a drive root,
    // "/system/logs" and "/system/" are not. Only a root gets the volume figures before the list
    // and the drive figures after it.
    const bool driveRoot = !dir.empty() && dir.find('/', 1) == std::string::npos;
    if (!onMenuDrive(dir)) {
        io.print("\nCan't open directory %s\n", dir.c_str());
        return;
    }
    if (driveRoot) dosFsShow(io, dir);
    std::uint64_t bytes = 0;
    unsigned long files = 0;
    unsigned long dirs = 0;
    listFlashDir(dir.c_str(), io.stream(), &bytes, &files, &dirs, recursive ? 1 : 0);
    const int drive = getFlashDriveNumFromPath(dir.c_str());
    if (driveRoot && drive >= 0) listFlashDriveInfo(drive, io.stream());
    // The stream holds back an unfinished line; without the flush it could come out after text
    // that print sends directly.
    std::fflush(io.stream());
}

void deleteFile(MenuIo& io) {
    const std::optional<std::string> path = askFile(io, "delete");
    if (!path) return;
    if (!onMenuDrive(*path) || ios::iosUnlink(path->c_str()) != 0) io.print("ERROR Deleting %s\n", path->c_str());
}

bool endsWithType(const std::string& name, const std::string& type) {
    const std::string suffix = "." + type;
    // The strict size test keeps the start offset in range and refuses a name that is nothing but
    // the suffix. Type "uht" makes ".uht" with 4 characters, so "LOG.UHT" is compared from offset
    // 3 and matches in either case.
    return name.size() > suffix.size() && strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
}

// A type naming a folder is no type.
void deleteFilesOfType(MenuIo& io) {
    io.print("Enter type (ie. uht) of files to delete: %s/*.", currentWorkingDir);
    const std::optional<std::string> type = io.readLine(20);
    if (!type || type->empty()) return;
    const std::string dir = workingDir();
    // A separator in the type, or a directory off the drives, leaves the directory unopened:
    // nothing is deleted and the closing message is printed.
    bool ok = type->find_first_of("/\\") == std::string::npos && onMenuDrive(dir);
    std::vector<std::string> matches;
    {
        // The names are gathered first and the handle's scope ends before the deletions, so the
        // directory is not changed while it is being read.
        const ios::OpenDir d = ok ? ios::iosOpenDir(dir.c_str()) : nullptr;
        ok = d != nullptr;
        for (std::string name; d != nullptr && ios::iosReadDir(d.get(), &name) == 1;) {
            if (endsWithType(name, *type)) matches.push_back(dir + "/" + name);
        }
    }
    for (const std::string& path : matches) {
        ios::FileStat st{};
        // The unlink stands before "&& ok" so that one failure does not stop the remaining files,
        // yet still leaves ok false for the message. Folders whose names end in the type are
        // passed over.
        if (ios::iosStat(path.c_str(), &st) == 0 && !st.isDirectory) ok = ios::iosUnlink(path.c_str()) == 0 && ok;
    }
    if (!ok) io.print("A problem occured deleteing *.%s files\r\n", type->c_str());
}

}  // namespace

// The history drive takes only what the recording writes.
int copyFile(MenuIo& io, const char* source, const char* destination) {
    const int in = openOnDrive(source, O_RDONLY);
    if (in < 0) {
        io.print("ERROR Can't open %s for reading\n", source);
        return 0;
    }
    // The history drive is ruled out before the open, which could create or empty a file there; -1
    // sends it through the same report as a failed open.
    const int out = getFlashDriveNumFromPath(destination) == FLASH_DRIVE_HISTORY
                        ? -1
                        : openOnDrive(destination, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) {
        ios::iosClose(in);
        io.print("ERROR Can't open %s for writing\n", destination);
        return 0;
    }
    std::unique_ptr<char[]> work(new (std::nothrow) char[kCopyPiece]);
    bool ok = work != nullptr;
    if (!ok) io.write("ERROR Can't allocate workspace\n");
    // A write that takes less than the whole piece counts as a failure. With full reads a
    // 20000-byte file goes in pieces of 8192, 8192 and 3616. A failed allocation skips the loop
    // but still reaches both closes.
    for (long n; ok && (n = ios::iosRead(in, work.get(), kCopyPiece)) > 0;) {
        if (ios::iosWrite(out, work.get(), static_cast<std::size_t>(n)) != n) {
            io.print("ERROR During write to %s", destination);
            ok = false;
        }
    }
    ios::iosClose(out);
    ios::iosClose(in);
    return ok ? 1 : 0;
}

void showFileMenu(MenuIo& io) {
    static const char* const lines[] = {" 1 - Display flash usage",
                                        " 2 - Change working directory",
                                        " 3 - List directory tree",
                                        " 4 - List directory",
                                        " 5 - List file",
                                        " 6 - Copy file",
                                        " 7 - Delete file",
                                        " 8 - Delete all files of a type",
                                        " 9 - Test file system integrity (current directory is used))",
                                        "10 - Remove integrity test files",
                                        nullptr};
    for (;;) {
        printMenu(io, kFrame49, "\n**  FILE SYSTEM MENU - Please select an option **", lines,
                  "%d - Return to main menu");
        switch (readChoice(io, 100)) {
            case 1:
                listFlashDriveInfo(FLASH_DRIVE_STARTUP, io.stream());
                listFlashDriveInfo(FLASH_DRIVE_SYSTEM, io.stream());
                std::fflush(io.stream());
                break;
            case 2: changeWorkingDirectory(io); break;
            case 3: listDirectory(io, true); break;
            case 4: listDirectory(io, false); break;
            case 5: {
                const std::optional<std::string> path = askFile(io, "list");
                if (path) ::listTextFile(path->c_str(), io.stream());
                std::fflush(io.stream());
                break;
            }
            case 6: {
                const std::optional<std::string> source = askFile(io, "copy");
                const std::optional<std::string> destination = source ? askPath(io, "Enter destination") : std::nullopt;
                if (destination) copyFile(io, source->c_str(), destination->c_str());
                break;
            }
            case 7: deleteFile(io); break;
            case 8: deleteFilesOfType(io); break;
            // Only the drive is taken from the directory; the test files go to the root of that
            // drive.
            case 9: testFileSystemIntegrity(io, currentWorkingDir); break;
            case 10: removeIntegrityTestFiles(io); break;
            case kExit: return;
            default: break;
        }
    }
}

}  // namespace console

// Paths are used as given, not joined to the working directory, so they must start with one of the
// menu's drives. Without a console the messages go nowhere and the copy still runs.
int copyFile(const char* source, const char* destination) {
    console::MenuIo io(ios::kConsoleDevice);
    return console::copyFile(io, source, destination);
}

void listTextFile(const char* path, std::FILE* stream) {
    const int fd = console::openOnDrive(path, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stream, "Can't open %s for reading\n", path);
        return;
    }
    const std::string rule(74, '=');
    // The underline is as long as the path but at most 74, the length of the rule: "/system/a.txt"
    // gets 13 signs.
    const int width = static_cast<int>(std::min(std::strlen(path), rule.size()));
    std::fprintf(stream, "\n%s:\n%.*s\n", path, width, rule.c_str());
    char piece[256];
    for (long n; (n = ios::iosRead(fd, piece, sizeof piece)) > 0;) std::fwrite(piece, 1, std::size_t(n), stream);
    ios::iosClose(fd);
    std::fprintf(stream, "\n%s\n", rule.c_str());
}

void testFileSystemIntegrity() {
    console::MenuIo io(ios::kConsoleDevice);
    console::testFileSystemIntegrity(io, currentWorkingDir);
}

void removeIntegrityTestFiles() {
    console::MenuIo io(ios::kConsoleDevice);
    console::removeIntegrityTestFiles(io);
}
