#pragma once
// The multicast DNS core's platform layer on the kernel and the network stack: its lock, its clock,
// its memory, its UDP sockets on the interface, and task BONJ, which runs the core and waits on the
// interface sockets and the command pipe "/pipe/mDNS" through which other tasks wake it or ask it
// to act.
#include <atomic>
#include <cstddef>

#include "base/types.h"
#include "dnssd/mdns_core.h"
#include "kernel/kernel.h"

constexpr const char* kMdnsPipe = "/pipe/mDNS";
constexpr std::size_t kMdnsReceiveBuffer = 8952;

// Commands written into the pipe, one byte each.
enum MdnsCommand : u8 {
    MDNS_COMMAND_WAKE = 1,
    MDNS_COMMAND_NETWORK_CHANGED = 2,
    MDNS_COMMAND_QUIT = 3,
    MDNS_COMMAND_SERVICE_CHANGED = 4,
};

struct MdnsInterface {
    char name[18];
    int listenSocket = -1;
    int sendSocket = -1;
    u8 registered = 0;
    NetworkInterfaceInfo info{};
    u32 received = 0, receiveErrors = 0, multicastSent = 0, unicastSent = 0, sendErrors = 0;
};

struct mDNS_PlatformSupport {
    SEM_ID lock = nullptr;
    SEM_ID initSem = nullptr;
    mStatus initStatus = 0;
    SEM_ID quitSem = nullptr;
    MdnsInterface interfaces[kMdnsMaxInterfaces];
    std::size_t interfaceCount = 0;
    int commandPipe = -1;
    TASK_ID taskId = -1;
    u8 quit = 0;
    u32 changes = 0;
    std::atomic<u32> awake{1};
    std::atomic<void*> wait{nullptr};  // the task's socket wait, while it waits
};

// The core's platform entries.
mStatus mDNSPlatformInit(mDNS* m);
void mDNSPlatformClose(mDNS* m);
void mDNSPlatformLock(const mDNS* m);
void mDNSPlatformUnlock(const mDNS* m);
i32 mDNSPlatformRawTime();
extern i32 mDNSPlatformOneSecond;
mStatus mDNSPlatformTimeInit();
u32 mDNSPlatformRandomSeed();
i32 mDNSPlatformUTC();
void* mDNSPlatformMemAllocate(std::size_t n);
void mDNSPlatformMemFree(void* p);
// Sends [start, end) on the interface's sending socket. family 4 or 6 of the destination.
mStatus mDNSPlatformSendUDP(const mDNS* m, const void* start, const u8* end, void* InterfaceID, int family,
                            u32 destination, u16 port);
// A UDP socket for the core's own queries: port 0 asks for one from 49152 to 65535. -1 on failure.
int mDNSPlatformUDPSocket(mDNS* m, u16* port);
void mDNSPlatformUDPClose(int socket);
// Converts a dotted IPv4 text into an IPv4 socket address: 0, 47 for another family, 22 for a
// length below 16.
int mDNSPlatform_sock_pton(const char* text, int family, void* address, std::size_t length);

// "/pipe/mDNS" (32 one-byte messages), opened for reading and writing without waiting: 0, or an
// error status when it exists already or cannot be opened. Closing also deletes the device.
mStatus mdns_open_command_pipe();
void mdns_close_command_pipe();
// The wait until the core's next event as task BONJ prints it: whole seconds and microseconds of a
// tick count at rate ticks per second (a started tick counts whole).
void mdns_timeout(i32 ticks, i32 rate, long* seconds, long* micros);
// Writes one command byte into the pipe: 0, -65545 when the pipe is not open, -65552 when the byte
// was not written.
mStatus mdns_send_command(u8 command);
// Runs one command as task BONJ does (tests call it from a task of their own): 0, or -65540 for an
// unrecognised one.
mStatus mdns_run_command(mDNS* m, u8 command);

// The mDNS object the platform runs (null when not initialised).
mDNS* mdns_platform_core();
// Task BONJ's awake count (0 while it waits).
u32 mdns_platform_awake();
