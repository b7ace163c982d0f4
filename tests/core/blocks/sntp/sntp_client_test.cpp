// The UDP client against a server in the test on a loopback port: the answer it accepts, the
// answers it drops, years the task refuses, and the time-out on the kernel clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/be.h"
#include "instrument/instrument.h"
#include "kernel/clock.h"
#include "sntp/sntp_packet.h"
#include "sntp_fixture.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"

namespace sntp_test {
namespace {

// What the server does with each request.
enum class Answer { Time, Silence, WrongStamp, Unsynchronised, KissOfDeath };

// Answers each request on its own thread with the scripted list of replies. answers_ and time_ are
// shared with the test thread and guarded by mutex_; the destructor stops and joins the thread.
class FakeServer {
public:
    FakeServer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the body, when the members declared after thread_ are built too: serve() uses
        // mutex_, seen_ and answers_.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        // An idle serve() sees stop_ once its 20 ms poll runs out. The socket is closed after the
        // join, since the thread may use it until then.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    u16 port() const { return port_; }
    // Answers to send in turn to one request (all of them), and the time they carry.
    void script(std::vector<Answer> answers, SntpTime time) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(answers);
        time_ = time;
    }
    void script(SntpTime time) {
        std::lock_guard<std::mutex> lock(mutex_);
        time_ = time;
    }
    std::atomic<unsigned> requests{0};

    // The server runs on a plain thread, so a request the client has sent may not be counted yet:
    // wait (bounded) until it is.
    bool awaitRequests(unsigned n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return seen_.wait_for(lock, std::chrono::seconds(10), [&] { return requests.load() >= n; });
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            u8 request[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 48) continue;
            std::vector<Answer> answers;
            SntpTime time{};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Counted under the mutex awaitRequests holds while it tests the count, so the
                // notification cannot slip in between that test and its sleep.
                ++requests;
                // Copied, so that the replies go out without holding the lock.
                answers = answers_;
                time = time_;
            }
            seen_.notify_all();
            for (Answer a : answers) {
                if (a == Answer::Silence) continue;
                u8 reply[48]{};
                // Leap indicator in the top two bits, version 4, mode 4 (server). A usable reply
                // gives 0x24; an unsynchronised one has leap 3 and gives 0xE4.
                reply[0] = static_cast<u8>((a == Answer::Unsynchronised ? 3 : 0) << 6 | 4 << 3 | 4);
                // Stratum 0 marks a kiss of death, which carries no usable time.
                reply[1] = a == Answer::KissOfDeath ? 0 : 2;
                // The client's transmit stamp at offset 40 comes back as the originate stamp at
                // offset 24, by which the client knows its own request. WrongStamp flips the
                // lowest bit of its last byte, 24 + 7 = 31.
                std::memcpy(reply + 24, request + 40, 8);
                if (a == Answer::WrongStamp) reply[31] ^= 1;
                store_be<u64>(reply + 40, sntp_stamp_of(time));
                sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    int fd_;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::vector<Answer> answers_{Answer::Time};
    SntpTime time_{1717200000, 250000000};
};

class SntpClient : public SntpTest {
protected:
    void SetUp() override {
        SntpTest::SetUp();
        sntp_client_set_port(server_.port());
        start_task(sntpcTimeGet);
        set_clock(1717200000);
        // The tests read 0 here as a clock that was not stepped.
        instrument_set_epoch_seconds(0);
    }
    FakeServer server_;
};

TEST_F(SntpClient, PacketTimeRoundTripsAcrossTheNtpEra) {
    // The 32-bit seconds of an NTP stamp wrap at Unix time 2085978496, so the second and third
    // times stand on both sides of the wrap.
    for (const SntpTime t : {SntpTime{946684800, 0}, SntpTime{2085978495, 999999999}, SntpTime{2085978496, 500000000},
                             SntpTime{4000000000u, 1}}) {
        u8 reply[48]{};
        reply[0] = 4 << 3 | 4;
        reply[1] = 1;
        store_be<u64>(reply + 24, 77);
        store_be<u64>(reply + 40, sntp_stamp_of(t));
        SntpTime back{};
        ASSERT_TRUE(sntp_parse_reply(reply, sizeof reply, 77, &back)) << t.seconds;
        EXPECT_EQ(back.seconds, t.seconds);
        // The fraction counts in units of 2^-32 s, about 0.23 ns, so the round trip may be off by
        // one nanosecond.
        EXPECT_NEAR(back.nanoseconds, t.nanoseconds, 1);
        EXPECT_FALSE(sntp_parse_reply(reply, 47, 77, &back)) << "short reply";
    }
}

TEST_F(SntpClient, AcceptedAnswerStepsTheClock) {
    server_.script({1717203600, 0});  // one hour ahead
    wake_in_task();
    wait();
    EXPECT_EQ(SNTPServerFailure(), 0);
    EXPECT_EQ(instrument_get_epoch_seconds(), 1717203600u);
}

TEST_F(SntpClient, ForgedAndUnusableAnswersAreDroppedUntilTheRealOne) {
    // All four go out for one request. Giving up at one of the first three would report a server
    // failure, so the client has to keep receiving until the fourth.
    server_.script({Answer::WrongStamp, Answer::Unsynchronised, Answer::KissOfDeath, Answer::Time}, {1717203600, 0});
    wake_in_task();
    wait();
    EXPECT_EQ(SNTPServerFailure(), 0);
    EXPECT_EQ(instrument_get_epoch_seconds(), 1717203600u);
}

TEST_F(SntpClient, YearsOutsideTheRangeLeaveTheClockAlone) {
    // The second time lies 4021504 s past the NTP wrap, so its stamp has a small seconds count. It
    // is refused for its year, not because it cannot be decoded.
    for (const u32 seconds : {961459200u /* 2000-06-20 */, 2090000000u /* 2036-03-25, next NTP era */}) {
        destroy_sntp_task();
        start_task(sntpcTimeGet);
        server_.script({seconds, 0});
        wake_in_task();
        wait();
        EXPECT_EQ(SNTPServerFailure(), 1) << seconds;
        EXPECT_EQ(instrument_get_epoch_seconds(), 0u) << seconds;
        EXPECT_TRUE(recorded().slips.empty());
    }
}

TEST_F(SntpClient, NoAnswerTimesOutAfterTwentySecondsOfKernelTime) {
    server_.script({Answer::Silence}, {1717200000, 0});
    wake_in_task();
    // Kernel time moves by hand, at 60 ticks a second, so 1199 ticks leave the query waiting and
    // the next one ends it.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(20 * 60 - 1));
    EXPECT_FALSE(finished()) << "still waiting one tick before the time-out";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    wait();
    EXPECT_TRUE(server_.awaitRequests(1));
    EXPECT_EQ(server_.requests.load(), 1u);
    EXPECT_EQ(SNTPServerFailure(), 1);
    EXPECT_EQ(instrument_get_epoch_seconds(), 0u);
}

TEST_F(SntpClient, NothingListeningIsAServerFailure) {
    // A loopback port nobody listens on refuses at once (ICMP port unreachable).
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closing the socket leaves a port number that was just free, with no one listening on it.
    close(fd);
    sntp_client_set_port(ntohs(a.sin_port));
    wake_in_task();
    wait();
    EXPECT_EQ(SNTPServerFailure(), 1);
}

// A server off loopback and the host interface's network (the private default, say) is never asked:
// the failure comes at once, not after the time-out.
TEST_F(SntpClient, AnUnreachableServerFailsAtOnceWithoutARequest) {
    for (const char* server : {"10.0.0.1", "192.168.111.1"}) {
        SCOPED_TRACE(server);
        unicode_fromAscii(recorded().server, server);
        wake_in_task();
        // The clock is not advanced here, so finished() is true only if the wake-up ended without
        // running into the time-out.
        EXPECT_TRUE(finished());
        EXPECT_EQ(SNTPServerFailure(), 1);
    }
    EXPECT_EQ(server_.requests.load(), 0u);
}

TEST_F(SntpClient, EmptyServerAddressIsAServerFailure) {
    unicode_fromAscii(recorded().server, "");
    wake_in_task();
    wait();
    EXPECT_EQ(SNTPServerFailure(), 1);
    EXPECT_EQ(server_.requests.load(), 0u);
}

}  // namespace
}  // namespace sntp_test
