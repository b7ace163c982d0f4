#pragma once
// Requests of the history request protocol for the tests: a header built field by field, sent
// through uhhMsg with a response buffer of a chosen size, and the reply's fields read back.
#include <vector>

#include "base/be.h"
#include "history/uhh_msg.h"

namespace historytest {

struct UhhRequest {
    std::vector<u8> bytes = std::vector<u8>(history::UHH_REQ_HEADER, 0);

    UhhRequest(u8 target, u8 command, u32 handle = 0) {
        bytes[history::UHH_REQ_COM] = history::UHH_COM_NATIVE;
        bytes[history::UHH_REQ_TARGET] = target;
        bytes[history::UHH_REQ_CMD] = command;
        store_be<u32>(&bytes[history::UHH_REQ_HANDLE], handle);
    }
    UhhRequest& p8(int at, u8 v) {
        bytes[history::UHH_REQ_PARAM + at] = v;
        return *this;
    }
    UhhRequest& p16(int at, u16 v) {
        store_be<u16>(&bytes[history::UHH_REQ_PARAM + at], v);
        return *this;
    }
    UhhRequest& p32(int at, u32 v) {
        store_be<u32>(&bytes[history::UHH_REQ_PARAM + at], v);
        return *this;
    }
    UhhRequest& i56(int at, f64 v) {
        history::uhhStoreI56(&bytes[history::UHH_REQ_PARAM + at], v);
        return *this;
    }
    UhhRequest& payload(const std::vector<u8>& p) {
        bytes.resize(history::UHH_REQ_HEADER);
        bytes.insert(bytes.end(), p.begin(), p.end());
        history::uhhStoreU24(bytes.data(), static_cast<u32>(p.size()));
        return *this;
    }
    UhhRequest& owner(u8 kind, u32 id) {
        bytes[history::UHH_REQ_COM] = kind;
        store_be<u32>(&bytes[history::UHH_REQ_OWNER], id);
        return *this;
    }
};

struct UhhReply {
    std::vector<u8> bytes;

    u8 status() const { return bytes[history::UHH_RES_STATUS]; }
    u32 length() const { return history::uhhLoadU24(bytes.data()); }
    u8 r8(int at) const { return bytes[history::UHH_RES_RESULT + at]; }
    u16 r16(int at) const { return load_be<u16>(&bytes[history::UHH_RES_RESULT + at]); }
    i32 r32(int at) const { return load_be<i32>(&bytes[history::UHH_RES_RESULT + at]); }
    f64 rI56(int at) const { return history::uhhLoadI56(&bytes[history::UHH_RES_RESULT + at]); }
    history::UhhFieldReader payload() const { return {bytes.data() + history::UHH_RES_HEADER, length()}; }
};

// Sends through uhhMsg with a buffer of `size` bytes (large enough for any test reply by default).
inline UhhReply uhhSend(const UhhRequest& r, u32 size = 1 << 20) {
    UhhReply out{std::vector<u8>(size, 0xEE)};
    history::uhhMsg(r.bytes.data(), out.bytes.data(), size);
    return out;
}

}  // namespace historytest
