// The kit's TLS listener on loopback with a key made here: a kept-alive client that ends its
// session with a close_notify, or sends bytes that are no TLS record after a request, is closed
// cleanly and the server serves the next client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kernel/clock.h"
#include "testsupport/test_tls.h"
#include "web/webs.h"
#include "web_loop.h"

namespace {

// Every connection is kept alive, so the client ends it.
void keepAlive(webs_t wp) { wp->flags |= WEBS_KEEP_ALIVE; }

int hello(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
    websWrite(wp, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    websDone(wp, 200);
    return 1;
}

// A blocking TLS client (each read bounded by a receive time-out).
class TlsClient {
public:
    explicit TlsClient(int port) {
        fd_ = webtest::connectLoopback(port);
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    std::string get() {
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
        std::string reply;
        char buffer[4096];
        int n = 0;
        while (reply.find("hello") == std::string::npos && (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
        return reply;
    }
    void closeNotify() { SSL_shutdown(ssl_); }
    void sendRaw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // True once the server has closed the connection (whatever it sent before).
    bool closedByServer() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

class WebTls : public webtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        websSetHeaderParser(keepAlive);
        SSL_CTX* context = testsupport::selfSignedServerContext("test");
        ASSERT_EQ(websSSLListen(0, context), 0);
        SSL_CTX_free(context);  // the listener holds its own reference
        port_ = websListenPort(true);
        websUrlHandlerDefine("", nullptr, 0, hello, WEBS_HANDLER_LAST);
        loop_ = std::make_unique<webtest::Loop>();
    }
};

TEST_F(WebTls, AClientEndingItsSessionOrSendingNoRecordIsClosedAndTheNextServed) {
    const struct {
        const char* what;
        void (*end)(TlsClient&);
    } cases[] = {
        {"close_notify after a request", [](TlsClient& c) { c.closeNotify(); }},
        {"bytes that are no TLS record", [](TlsClient& c) { c.sendRaw("GET / HTTP/1.1\r\n\r\n"); }},
    };
    for (const auto& c : cases) {
        TlsClient client(port_);
        ASSERT_TRUE(client.connected()) << c.what;
        EXPECT_NE(client.get().find("hello"), std::string::npos) << c.what;
        c.end(client);
        EXPECT_TRUE(client.closedByServer()) << c.what;
        TlsClient next(port_);
        ASSERT_TRUE(next.connected()) << c.what;
        EXPECT_NE(next.get().find("hello"), std::string::npos) << c.what;
    }
}

}  // namespace
