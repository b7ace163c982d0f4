#pragma once
// The instrument's own Modbus/TCP server as the RTU slave reaches it: one connection, made as the
// first frame addressed here begins and kept, so that a login over the serial line holds from one
// frame to the next; it holds a loopback slot by the same idle rules as any connection. A link that
// failed or that the server closed is made again for the next frame.
#include <atomic>
#include <cstddef>
#include <functional>

#include "base/types.h"
#include "net/socket_wait.h"

class LoopbackSlave {
public:
    virtual ~LoopbackSlave() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // True while the connection is open and usable: the server has not closed it and nothing
    // unasked-for waits on it (a stray reply would pass for the next request's).
    virtual bool connected() = 0;
    // Sends one Modbus/TCP request and reads its whole reply into reply (room MB_REPLY_ROOM).
    // Answers the reply's length, or 0 when the link failed (it is closed).
    virtual std::size_t transact(const u8* request, std::size_t length, u8* reply) = 0;
    // From another task: ends a transaction under way.
    virtual void wake() = 0;
};

// Over a TCP connection to 127.0.0.1 at the port port() answers (0: not listening yet). A reply
// that has not come within readTimeoutTicks fails the transaction.
class TcpLoopbackSlave : public LoopbackSlave {
public:
    TcpLoopbackSlave(std::function<u16()> port, int readTimeoutTicks);
    ~TcpLoopbackSlave() override;
    bool open() override;
    void close() override;
    bool connected() override;
    std::size_t transact(const u8* request, std::size_t length, u8* reply) override;
    void wake() override;

private:
    bool sendAll(const u8* bytes, std::size_t length);
    bool readExactly(u8* into, std::size_t length);

    std::function<u16()> port_;
    int readTimeoutTicks_;
    std::atomic<int> socket_{-1};
    net::SocketWait wait_;
};
