// The web's history pages beside their baseline (tools/bench_web.py), both timed here with the same
// clock, one after the other in each run: a page back as a browser makes it over plain HTTP
// ("hgroupsh", the latest "hgroupsd", then the timed "hgroupsd" of the older page), and the same
// page read the web data cache makes (startWebPage, finishWebPage), called directly against the
// running instrument's history server (the 100 samples before the latest 100).
//
// usage: web_draw_probe HISTORY_PORT HTTP_PORT SESSION_COOKIE GROUP INTERVAL_S RUNS
// prints "draw SAMPLES MS MS ..." and "page SAMPLES MS MS ..." (the samples of a page and each
// call's or request's milliseconds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "kernel/clock.h"

using namespace history;

namespace {

constexpr int kSamples = 100;
constexpr int kPoints = 240;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// A kept HTTP/1.1 connection to the instrument's plain port, reopened when the server closed it.
class WebClient {
public:
    WebClient(int port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}
    ~WebClient() { drop(); }

    // The body of a GET of the API path; empty when no whole reply came.
    std::string get(const std::string& path) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string body;
            if ((fd_ >= 0 || open()) && exchange(path, &body)) return body;
            drop();
        }
        return {};
    }

private:
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        drop();
        return false;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_.clear();
    }
    bool exchange(const std::string& path, std::string* body) {
        const std::string request = "GET /api/v1/instruments/1/" + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" + cookie_ +
                                    "\r\nConnection: keep-alive\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::size_t head = std::string::npos;
        while ((head = in_.find("\r\n\r\n")) == std::string::npos) {
            if (!receive()) return false;
        }
        const std::string headers = in_.substr(0, head);
        const std::size_t field = headers.find("Content-Length: ");
        if (headers.compare(0, 12, "HTTP/1.1 200") != 0 || field == std::string::npos) return false;
        const std::size_t length = std::strtoul(headers.c_str() + field + 16, nullptr, 10);
        while (in_.size() < head + 4 + length) {
            if (!receive()) return false;
        }
        *body = in_.substr(head + 4, length);
        in_.erase(0, head + 4 + length);
        if (headers.find("Connection: close") != std::string::npos) drop();
        return true;
    }
    bool receive() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        in_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int port_;
    std::string cookie_;
    int fd_ = -1;
    std::string in_;
};

// The numbers of a page's "data" array, or -1 when the reply has none.
int pageValues(const std::string& body) {
    const std::size_t from = body.find("\"data\":[");
    if (from == std::string::npos) return -1;
    const std::size_t to = body.find(']', from);
    if (to == from + 8) return 0;
    int n = 1;
    for (std::size_t i = from; i < to; ++i) n += body[i] == ',' ? 1 : 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: web_draw_probe HISTORY_PORT HTTP_PORT SESSION_COOKIE GROUP INTERVAL_S RUNS\n");
        return 2;
    }
    const int group = std::atoi(argv[4]);
    const int seconds = std::atoi(argv[5]);
    const f64 interval = 1000.0 * seconds;
    const int runs = std::atoi(argv[6]);
    kernel::clockStart(kernel::ClockMode::Real);
    uhhSetServerPort(static_cast<u16>(std::atoi(argv[1])));
    WebClient web(std::atoi(argv[2]), argv[3]);
    UhhNavApi* nav = GetNewUhhNav("127.0.0.1");
    HeaderData* header = AllocHeaderData();
    PageData draw;
    std::vector<double> draws, pages;
    int drawSamples = 0, pageSamples = 0;
    const std::string open = "hgroupsh?group=" + std::to_string(group) + "&interval=" + std::to_string(seconds);
    const std::string page = "hgroupsd?group=" + std::to_string(group) + "&direction=";
    bool ok = nav != nullptr && GetHeaderData(nav, group, kPoints, header, 0, interval) == 0 &&
              startWebPage(nav, kSamples, interval, true, 0, false) == 0 && finishWebPage(nav, &draw) == 0 &&
              draw.samples > 0 && draw.points > 0 && draw.more;
    // Where the page before the latest starts, as the web data cache takes it.
    const f64 cursor = ok ? draw.next : 0.0;
    const bool atSample = ok && draw.nextAtSample;
    const int points = ok ? draw.points : 1;
    for (int r = 0; r < runs && ok; ++r) {
        Clock::time_point begin = Clock::now();
        ok = startWebPage(nav, kSamples, interval, false, cursor, atSample) == 0 && finishWebPage(nav, &draw) == 0;
        draws.push_back(millisecondsSince(begin));
        drawSamples = draw.samples;
        // The page back: a fresh view, its latest page, then the older one (timed).
        ok = ok && pageValues(web.get(open)) < 0 && pageValues(web.get(page + "1")) > 0;
        begin = Clock::now();
        const std::string body = web.get(page + "0");
        pages.push_back(millisecondsSince(begin));
        pageSamples = pageValues(body) / points;
        ok = ok && pageSamples > 0;
    }
    if (ok) {
        std::printf("draw %d", drawSamples);
        for (double ms : draws) std::printf(" %.3f", ms);
        std::printf("\npage %d", pageSamples);
        for (double ms : pages) std::printf(" %.3f", ms);
        std::printf("\n");
    } else {
        std::printf("no draw data from the history server or no page from the web server\n");
    }
    KillHeaderData(header);
    KillUhhNav(nav);
    kernel::clockShutdown();
    return ok ? 0 : 1;
}
