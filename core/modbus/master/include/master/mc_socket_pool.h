#pragma once
// The master's pooled TCP connections: one per host (or per host and unit when not shared), used
// by one device task at a time, closed after 5 s without use by the unregistered-request task.
#include <atomic>
#include <string>

#include "base/types.h"
#include "kernel/kernel.h"

class mc_lockableSocket {
public:
    mc_lockableSocket(const char* host, u8 unit, bool share);
    ~mc_lockableSocket();
    mc_lockableSocket(const mc_lockableSocket&) = delete;
    mc_lockableSocket& operator=(const mc_lockableSocket&) = delete;

    // Whether a request for (host, unit, share) may use this connection: the local hosts
    // "127.0.0.1" and "127.0.0.2" match by host alone; else the share flags and host texts must be
    // equal, and a connection that is not shared serves only its own unit.
    bool match(const char* host, u8 unit, bool share) const;
    // The descriptor: -1 while not connected; the device task opens it and closes it with closeFd.
    int* getFdPtr() { return &fd_; }
    void closeFd();
    void unlock();

    const std::string& host() const { return host_; }
    bool share() const { return share_; }
    int fd() const { return fd_; }

private:
    friend class mc_socketPool;
    // Takes the connection's lock only when nobody holds it.
    bool lockIfFree();

    std::string host_;
    u8 unitId_;
    bool share_;
    int fd_ = -1;
    f64 lastUse_ = 0.0;
    // getSocket calls that have found this connection and not yet taken its lock; prune spares it.
    u32 claims_ = 0;
    SEM_ID lock_;
    mc_lockableSocket* next_ = nullptr;
};

// The hosts the master takes for the instrument's own: "127.0.0.1" and "127.0.0.2".
bool mc_localHost(const char* host);
// Closes a pooled connection's descriptor, forgotten first as one of the instrument's own (a
// connection to a local host is registered as such, so the slave routes it as its own bridges').
void mc_closeDescriptor(int fd);

class mc_socketPool {
public:
    mc_socketPool();
    ~mc_socketPool();
    mc_socketPool(const mc_socketPool&) = delete;
    mc_socketPool& operator=(const mc_socketPool&) = delete;

    // The connection for the request, locked by the caller (waiting while another task holds it).
    mc_lockableSocket* getSocket(const char* host, u8 unit, bool share);
    // Closes and forgets connections that are free and either unconnected or idle for more than 5 s.
    void prune();
    // One line per connection: host, "share YES|NO", descriptor.
    void print();
    // How many connections the pool holds (tests).
    std::size_t size();

private:
    SEM_ID m_lock;
    mc_lockableSocket* m_list = nullptr;
};
