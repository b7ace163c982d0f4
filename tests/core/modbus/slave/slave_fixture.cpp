/*
 * Drives the slave's request handler directly, with no socket. SetUp builds the context and value
 * cache that requests share; read and write encode their arguments through words and go through
 * call, which frames the request, runs it and decodes the reply.
 */
#include "slave_fixture.h"

#include "access/connection.h"
#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "slave/factory_mode.h"

namespace mbt {

void SlaveTest::SetUp() {
    kernel::clockStart(kernel::ClockMode::Manual);
    initialise_x();
    fx::ParamTest::SetUp();
    login(kSlot, kUser, false);
    fx::world().permissions = {{kUser, 8}, {kUser, 9}};
    fx::world().mode = 2;
    cache_ = std::make_unique<MB_DataCache>("MBDC");
    ctx_ = SlaveContext{};
    // The context borrows this pointer while cache_ keeps ownership, so it is valid only until
    // TearDown resets cache_.
    ctx_.regs.cache = cache_.get();
    ctx_.regs.connection = kSlot;
    mbslave::factory_reset();
}

void SlaveTest::TearDown() {
    cache_.reset();
    fx::ParamTest::TearDown();
    kernel::clockShutdown();
}

std::vector<u8> SlaveTest::words(const std::vector<u16>& w) {
    std::vector<u8> out;
    // High byte first: 0x1234 becomes 0x12, 0x34.
    for (u16 v : w) {
        out.push_back(static_cast<u8>(v >> 8));
        out.push_back(static_cast<u8>(v));
    }
    return out;
}

Reply SlaveTest::call(u8 fc, const std::vector<u8>& data, u8 unit) {
    std::vector<u8> rq = {0x12, 0x34, 0, 0, 0, 0, unit, fc};
    rq.insert(rq.end(), data.begin(), data.end());
    const std::size_t length = rq.size() - MB_HEADER;
    // Filled in last, over the zeros at bytes 4 and 5, because the length depends on the appended
    // data.
    rq[4] = static_cast<u8>(length >> 8);
    rq[5] = static_cast<u8>(length);
    std::vector<u8> reply(MB_REPLY_ROOM);
    const std::size_t n = processTransaction(ctx_, rq.data(), rq.size(), reply.data());
    reply.resize(n);
    Reply r;
    r.bytes = reply;
    r.function = reply[7];
    if ((reply[7] & 0x80) != 0) {
        r.exception = reply[8];
    } else if (fc == 3 || fc == 4 || fc == 103 || fc == 104) {
        // Byte 8 counts data bytes, so 4 yields two registers, from bytes 9-10 and 11-12.
        for (std::size_t i = 0; i < reply[8] / 2u; ++i)
            r.regs.push_back(static_cast<u16>((reply[9 + 2 * i] << 8) | reply[10 + 2 * i]));
    }
    return r;
}

Reply SlaveTest::read(u16 start, u16 count, u8 fc) { return call(fc, words({start, count})); }

Reply SlaveTest::write(u16 start, const std::vector<u16>& values) {
    std::vector<u8> data = words({start, static_cast<u16>(values.size())});
    // One byte holds this count, so at most 127 values fit; 128 would wrap to 0.
    data.push_back(static_cast<u8>(2 * values.size()));
    const auto v = words(values);
    data.insert(data.end(), v.begin(), v.end());
    return call(16, data);
}

}  // namespace mbt
