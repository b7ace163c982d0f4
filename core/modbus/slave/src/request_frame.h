#pragma once
// Decoding the request header and building the reply in place.
#include <cstddef>
#include <cstring>

#include "base/be.h"
#include "base/types.h"
#include "slave/mb_status.h"
#include "slave/request.h"

struct RequestView {
    u8 function = 0;
    const u8* data = nullptr;  // after the function code
    std::size_t data_len = 0;
};

// True when the buffer holds exactly one request of a length the header allows.
inline bool decode_request(const u8* request, std::size_t len, RequestView* rq) {
    if (len < MB_HEADER + MB_LENGTH_MIN) return false;
    const u16 length = load_be<u16>(request + 4);
    if (length < MB_LENGTH_MIN || length > MB_LENGTH_MAX || len != MB_HEADER + length) return false;
    rq->function = request[7];
    rq->data = request + 8;
    rq->data_len = length - 2u;
    return true;
}

// The reply being built: header copied from the request, then data appended; never past
// MB_REPLY_ROOM.
class Pdu {
public:
    Pdu(const u8* request, u8* reply) : request_(request), reply_(reply) {}

    void begin_byte_count() {
        count_at_ = pos_;
        put_byte(0);
    }
    void put_byte(u8 b) {
        if (pos_ < MB_REPLY_ROOM) reply_[pos_++] = b;
    }
    void put_register(u16 v) {
        u8 bytes[2];
        store_be(bytes, v);
        put_byte(bytes[0]);
        put_byte(bytes[1]);
        if (count_at_ != 0) reply_[count_at_] = static_cast<u8>(pos_ - count_at_ - 1);
    }
    void put_bytes(const u8* p, u16 n) {
        for (u16 i = 0; i < n; ++i) put_byte(p[i]);
    }
    std::size_t createReply() {
        createReplyHeader(request_[7]);
        return pos_;
    }
    // Every exception reply: function code + 0x80 and the code.
    std::size_t createException(MbStatus code) {
        pos_ = 8;
        reply_[8] = code;
        pos_ = 9;
        createReplyHeader(static_cast<u8>(request_[7] | 0x80));
        return pos_;
    }

private:
    void createReplyHeader(u8 function) {
        std::memcpy(reply_, request_, 4);
        reply_[4] = 0;
        reply_[5] = static_cast<u8>(pos_ - 6);
        reply_[6] = request_[6];
        reply_[7] = function;
    }

    const u8* request_;
    u8* reply_;
    std::size_t pos_ = 8;
    std::size_t count_at_ = 0;
};
