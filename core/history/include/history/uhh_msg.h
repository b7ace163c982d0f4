#pragma once
// The history request protocol: a 32-byte request header with an optional payload in, a 16-byte
// response header with an optional payload out. uhhMsg is its one entry; the same bytes travel
// over the local history server's TCP connections. Field encodings are big-endian.
#include <string>
#include <vector>

#include "base/be.h"
#include "history/uhh_slice.h"

namespace history {

// Byte positions of a request header.
enum ENUM_UhhMsg_Req : u8 {
    UHH_REQ_LENGTH = 0,  // U24 payload length
    UHH_REQ_COM = 3,     // client kind
    UHH_REQ_OWNER = 4,   // I32 owner id
    UHH_REQ_TARGET = 8,
    UHH_REQ_CMD = 9,
    UHH_REQ_HANDLE = 10,  // I32 navigator handle
    UHH_REQ_PARAM = 14,
    UHH_REQ_HEADER = 32,
};

// Byte positions of a response header.
enum ENUM_UhhMsg_Res : u8 {
    UHH_RES_LENGTH = 0,
    UHH_RES_STATUS = 3,
    UHH_RES_RESULT = 4,
    UHH_RES_HEADER = 16,
};

enum ENUM_UhhMsg_Com : u8 { UHH_COM_NATIVE = 1, UHH_COM_SOCKET = 2 };

enum ENUM_UhhMsg_Target : u8 { UHH_TARGET_GLOBAL = 0, UHH_TARGET_MANAGER = 1, UHH_TARGET_NAV = 2 };

inline constexpr u16 kUhhProtocolVersion = 263;  // bytes 01 07
inline constexpr u32 kUhhMaxPayload = 0xFFFFFF;  // what the 24-bit length can say
inline constexpr u8 kUhhRepeat = 2;              // repeats a reply held back by status 7

// Executes one request under the protocol lock. The request holds its header and exactly the
// payload its length names; only the first responseLength bytes of response are written.
void uhhMsg(const u8* request, u8* response, u32 responseLength);

// Field encodings.
inline u32 uhhLoadU24(const u8* p) { return (static_cast<u32>(p[0]) << 16) | (static_cast<u32>(p[1]) << 8) | p[2]; }
inline void uhhStoreU24(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 16);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v);
}
// Truncates toward zero; NaN gives the high part 80 00 00 00.
void uhhStoreI56(u8* p, f64 x);
// The high part (32 bits) carries the sign; the low 24 bits add to its magnitude.
inline f64 uhhLoadI56(const u8* p) {
    const f64 high = load_be<i32>(p);
    const f64 low = uhhLoadU24(p + 4);
    return high < 0 ? high * 16777216.0 - low : high * 16777216.0 + low;
}

// Appends fields to a growing payload. The fixed-size fields are inline: a run of items writes
// tens of thousands of them per reply.
class UhhFieldWriter {
public:
    explicit UhhFieldWriter(std::vector<u8>* out) : out_(out) {}
    void u8v(u8 v) { out_->push_back(v); }
    void boolean(bool v) { u8v(v ? 1 : 0); }
    void u16v(u16 v) { store_be<u16>(grow(2), v); }
    void u24v(u32 v) { uhhStoreU24(grow(3), v); }
    void i32v(i32 v) { store_be<i32>(grow(4), v); }
    void i56(f64 v) { uhhStoreI56(grow(7), v); }
    void f32v(f32 v) { store_be<f32>(grow(4), v); }
    void d64(f64 v) { store_be<f64>(grow(8), v); }
    void string(const std::u16string& s);
    void bytes(const std::vector<u8>& b);

private:
    u8* grow(std::size_t k) {
        const std::size_t at = out_->size();
        out_->resize(at + k);
        return out_->data() + at;
    }

    std::vector<u8>* out_;
};

// Reads fields from a payload of known length; a field that would pass the end fails the reader
// and every read after it gives zeros.
class UhhFieldReader {
public:
    UhhFieldReader(const u8* p, std::size_t n) : p_(p), n_(n) {}
    u8 u8v() { return *take(1); }
    bool boolean() { return u8v() != 0; }
    u16 u16v() { return load_be<u16>(take(2)); }
    u32 u24v() { return uhhLoadU24(take(3)); }
    i32 i32v() { return load_be<i32>(take(4)); }
    f64 i56() { return uhhLoadI56(take(7)); }
    f32 f32v() { return load_be<f32>(take(4)); }
    f64 d64() { return load_be<f64>(take(8)); }
    std::u16string string();
    std::vector<u8> bytes();
    // The next k bytes whole, to read fixed fields from; null (and the reader failed) when fewer are left.
    const u8* block(std::size_t k) {
        if (!ok_ || k > n_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        const u8* at = p_ + pos_;
        pos_ += k;
        return at;
    }
    bool ok() const { return ok_; }
    std::size_t left() const { return ok_ ? n_ - pos_ : 0; }

private:
    const u8* take(std::size_t k) {
        const u8* at = block(k);
        return at != nullptr ? at : zeros();
    }
    static const u8* zeros();

    const u8* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace history
