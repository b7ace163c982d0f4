/*
 * Feeds an upload piece by piece from a read callback into a ReplacingFile, in ASCII mode turning
 * CR LF into LF on the way. A piece is read, translated, checked for room, written and then
 * reported through after. A failed read, lack of room or a failed write abandons the file; the
 * commit comes only after a read of zero bytes has marked the end.
 */
#include "ftp/ftp_store.h"

#include <cerrno>
#include <vector>

namespace ftp {
namespace {

StoreResult writeFailure(const filecopy::ReplacingFile& file) {
    return file.error() == ENOSPC || file.error() == EDQUOT ? StoreResult::DriveFull : StoreResult::WriteFailed;
}

// CR LF becomes LF; a CR before anything else stays with it; a NUL right after a CR is dropped.
// A CR at the end of one piece is held until the next shows what follows it.
class AsciiIn {
public:
    void translate(const char* in, std::size_t n, std::string* out) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = in[i];
            // The pieces "a CR" and "LF b" give "a LF b". After CR CR the first is written and the
            // second held.
            if (pendingCr_) {
                pendingCr_ = false;
                if (c == '\n') {
                    out->push_back('\n');
                    continue;
                }
                out->push_back('\r');
                if (c == '\0') continue;
            }
            if (c == '\r') {
                pendingCr_ = true;
            } else {
                out->push_back(c);
            }
        }
    }
    void finish(std::string* out) {
        if (pendingCr_) out->push_back('\r');
        pendingCr_ = false;
    }

private:
    bool pendingCr_ = false;
};

}  // namespace

StoreResult storeUpload(filecopy::ReplacingFile& file, bool ascii, std::size_t pieceSize, const StoreRead& read,
                        const StoreRoom& room, const std::function<void(std::size_t)>& after) {
    std::vector<char> piece(pieceSize);
    AsciiIn decoder;
    std::string text;
    for (;;) {
        const long n = read(piece.data(), piece.size());
        if (n < 0) {
            file.abandon();
            return StoreResult::ReadFailed;
        }
        text.clear();
        if (n == 0) {
            // A CR held from the last piece has no successor and is written as it stands.
            if (ascii) decoder.finish(&text);
        } else if (ascii) {
            decoder.translate(piece.data(), static_cast<std::size_t>(n), &text);
        } else {
            text.assign(piece.data(), static_cast<std::size_t>(n));
        }
        // Room is asked for the translated size, not the bytes read; an empty callback means no
        // limit.
        const bool roomy = !room || room(text.size());
        if (!roomy || !file.write(text.data(), text.size())) {
            const StoreResult failed = roomy ? writeFailure(file) : StoreResult::DriveFull;
            file.abandon();
            return failed;
        }
        if (n == 0) break;
        if (after) after(static_cast<std::size_t>(n));
    }
    return file.commit() ? StoreResult::Complete : writeFailure(file);
}

}  // namespace ftp
