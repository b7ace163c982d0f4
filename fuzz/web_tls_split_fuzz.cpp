// Requests reaching the web server's TLS listener in pieces: a client on loopback completes the
// handshake, then sends the bytes as TLS records of the sizes the input's first bytes give (and,
// when told, each record in two reads), the server's loop running between every send, with the
// instrument's own header parser. The server must assemble, answer or refuse, never crash; the
// client's close ends its connection.
//
// Input: byte 0 = n (low 4 bits, the number of given record sizes) and bit 7 (records split in two
// reads), then n bytes of record sizes (each + 1), then the request bytes (the rest in one record).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/clock.h"
#include "qv_web/web_request.h"
#include "testsupport/test_tls.h"
#include "web/webs.h"

namespace {

int reply(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    const std::string body = wp->method + " " + wp->url + " " + std::to_string(wp->body.size());
    websWrite(wp, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", body.size(), body.c_str());
    websDone(wp, 200);
    return 1;
}

struct Setup {
    int port = 0;
    SSL_CTX* client = nullptr;
};

const Setup& setUp() {
    static const Setup s = [] {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        kernel::clockStart(kernel::ClockMode::Manual);
        websSetHeaderParser(websParseRequestHeaders);
        SSL_CTX* context = testsupport::selfSignedServerContext("fuzz");
        if (websSSLListen(0, context) != 0) std::abort();
        SSL_CTX_free(context);  // the server holds its own reference
        websUrlHandlerDefine("", nullptr, 0, reply, WEBS_HANDLER_LAST);
        Setup made;
        made.port = websListenPort(true);
        made.client = SSL_CTX_new(TLS_client_method());
        if (made.port == 0 || made.client == nullptr) std::abort();
        return made;
    }();
    return s;
}

// The server's loop, once, without waiting.
void serve() {
    socketSelect(0);
    socketProcess();
}

// A non-blocking loopback connection to the port.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

class Client {
public:
    explicit Client(const Setup& s) : fd_(connectTo(s.port)), ssl_(SSL_new(s.client)) {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~Client() {
        SSL_free(ssl_);
        ::close(fd_);
        // The server sees the close and lets the connection go.
        for (int k = 0; k < 100 && socketConnectionCount() > 0; ++k) serve();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool handshake() {
        for (int round = 0; round < 100; ++round) {
            const int r = SSL_do_handshake(ssl_);
            flush(false);
            if (r == 1) return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) return false;
        }
        return false;
    }
    // One record of the bytes (SSL_write makes one record of at most 16 KiB), sent in one or two reads.
    void record(const std::uint8_t* data, std::size_t size, bool inTwo) {
        if (size > 0 && SSL_write(ssl_, data, static_cast<int>(size)) <= 0) return;
        flush(inTwo);
    }
    // Whatever the server answers, until it closes or goes quiet.
    void drain() {
        for (int quiet = 0; quiet < 3;) quiet = receive() ? 0 : quiet + 1;
    }

private:
    void send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        serve();
    }
    void flush(bool inTwo) {
        std::string bytes;
        char buffer[16384];
        for (int n; (n = BIO_read(out_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.empty()) return;
        const std::size_t half = inTwo ? bytes.size() / 2 : bytes.size();
        send(bytes.substr(0, half));
        if (half < bytes.size()) send(bytes.substr(half));
    }
    // Runs the server (what it queues is sent on its next round), hands its bytes to TLS and reads
    // the plain text out; false when none came.
    bool receive() {
        char buffer[16384];
        ssize_t n = -1;
        for (int round = 0; round < 3 && n < 0; ++round) {
            serve();
            n = ::recv(fd_, buffer, sizeof buffer, 0);
        }
        if (n <= 0) return false;
        BIO_write(in_, buffer, static_cast<int>(n));
        while (SSL_is_init_finished(ssl_) && SSL_read(ssl_, buffer, sizeof buffer) > 0) {
        }
        return true;
    }

    int fd_;
    SSL* ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 40000) return 0;
    const std::size_t given = data[0] & 0x0Fu;
    const bool inTwo = (data[0] & 0x80u) != 0;
    if (size < 1 + given) return 0;
    const Setup& s = setUp();
    Client client(s);
    if (!client.handshake()) std::abort();  // our own client and server always agree
    std::size_t at = 1 + given;
    for (std::size_t k = 0; k < given && at < size; ++k) {
        const std::size_t n = std::min<std::size_t>(data[1 + k] + 1u, size - at);
        client.record(data + at, n, inTwo);
        at += n;
    }
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(16384, size - at);
        client.record(data + at, n, inTwo);
        at += n;
    }
    client.drain();
    return 0;
}
