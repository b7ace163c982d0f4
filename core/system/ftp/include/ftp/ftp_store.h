#pragma once
// How STOR puts an upload on a drive: into a temporary file beside the target, which replaces the
// target only after the last byte, so a failed or cut upload leaves the old file whole.
#include <cstddef>
#include <functional>
#include <string>

#include "filecopy/replacing_file.h"

namespace ftp {

enum class StoreResult {
    Complete,     // the target now holds the upload
    ReadFailed,   // the data connection failed or stopped: the target is unchanged
    WriteFailed,  // the drive refused a write or the replacement: the target is unchanged
    DriveFull,    // the drive had no room for the upload: the target is unchanged
};

// Reads the next piece of the upload into the buffer: the count, 0 at its end, -1 on failure.
using StoreRead = std::function<long(char* buffer, std::size_t length)>;
// Whether the drive takes this many bytes more and keeps the room the instrument's own files need.
using StoreRoom = std::function<bool(std::size_t bytes)>;

// Moves the upload from read into file (opened by the caller on the target), translating CR LF to
// LF when ascii, and commits it at the end. room (when given) is asked before each piece is
// written; after(bytes) runs after each piece written. A write that fails ends the upload there,
// with the rest of it unread.
StoreResult storeUpload(filecopy::ReplacingFile& file, bool ascii, std::size_t pieceSize, const StoreRead& read,
                        const StoreRoom& room, const std::function<void(std::size_t)>& after);

}  // namespace ftp
