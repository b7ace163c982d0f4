#pragma once
// A small 8-bit string with an owned buffer, in which the password-field scrambler answers.
#include "base/types.h"

class CString {
public:
    CString() = default;
    CString(const char* text);  // NOLINT: converts like the texts it stands for
    CString(const char* bytes, i32 length);
    CString(const CString& other);
    virtual ~CString();

    CString& operator=(const char* text);
    CString& operator=(const CString& other);
    CString& operator+=(const CString& other);
    CString& operator+=(const char* text);
    CString& operator+=(char c);
    virtual bool operator!=(const char* text) const;

    // Index of the first c, or the length when absent.
    i32 Find(char c) const;
    void Empty();
    i32 GetLength() const { return length_; }
    // The buffer; none for the empty string.
    const char* GetChar() const { return buffer_; }
    operator const char*() const { return buffer_; }  // NOLINT

private:
    void assign(const char* bytes, i32 length);
    void append(const char* bytes, i32 length);

    i32 length_ = 0;
    char* buffer_ = nullptr;
};
