/*
 * Keeps a text in an exactly sized heap buffer with a terminator, and no buffer at all when it is
 * empty. Assignments and appends build a fresh buffer, wipe and free the old one through Empty,
 * and then take over the new one. The pointer and the length change together, since Empty relies
 * on the length to know how much to wipe.
 */
#include "encryption/cstring.h"

#include <cstring>

CString::CString(const char* text) { *this = text; }

CString::CString(const char* bytes, i32 length) { assign(bytes, length); }

CString::CString(const CString& other) { assign(other.buffer_, other.length_); }

CString::~CString() { Empty(); }

CString& CString::operator=(const char* text) {
    assign(text, text != nullptr ? static_cast<i32>(std::strlen(text)) : 0);
    return *this;
}

CString& CString::operator=(const CString& other) {
    if (this != &other) assign(other.buffer_, other.length_);
    return *this;
}

CString& CString::operator+=(const CString& other) {
    const CString copy(other);  // appending to itself reads the old buffer
    append(copy.buffer_, copy.length_);
    return *this;
}

CString& CString::operator+=(const char* text) {
    if (text != nullptr) append(text, static_cast<i32>(std::strlen(text)));
    return *this;
}

CString& CString::operator+=(char c) {
    append(&c, 1);
    return *this;
}

bool CString::operator!=(const char* text) const {
    // An empty string has no buffer, and strcmp needs a valid text.
    const char* mine = buffer_ != nullptr ? buffer_ : "";
    return std::strcmp(mine, text != nullptr ? text : "") != 0;
}

i32 CString::Find(char c) const {
    for (i32 i = 0; i < length_; ++i) {
        if (buffer_[i] == c) return i;
    }
    return length_;
}

void CString::Empty() {
    if (buffer_ != nullptr) {
        // The scrambler's texts hold passwords: nothing is left behind in freed memory.
        std::memset(buffer_, 0, static_cast<std::size_t>(length_));
        delete[] buffer_;
    }
    buffer_ = nullptr;
    length_ = 0;
}

void CString::assign(const char* bytes, i32 length) {
    if (bytes == nullptr || length <= 0) {
        Empty();
        return;
    }
    // The copy is finished before Empty runs, so bytes may point into the current buffer. If the
    // allocation throws, the old text is still intact.
    char* fresh = new char[static_cast<std::size_t>(length) + 1];
    std::memcpy(fresh, bytes, static_cast<std::size_t>(length));
    fresh[length] = '\0';
    Empty();
    buffer_ = fresh;
    length_ = length;
}

void CString::append(const char* bytes, i32 length) {
    if (length <= 0) return;
    char* fresh = new char[static_cast<std::size_t>(length_ + length) + 1];
    if (length_ > 0) std::memcpy(fresh, buffer_, static_cast<std::size_t>(length_));
    std::memcpy(fresh + length_, bytes, static_cast<std::size_t>(length));
    // The total must be taken before Empty, which resets length_ to 0 after wiping that many
    // bytes.
    const i32 total = length_ + length;
    fresh[total] = '\0';
    Empty();
    buffer_ = fresh;
    length_ = total;
}
