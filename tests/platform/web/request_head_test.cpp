// Reading a request head: where it ends, what the request line may be, and which paths are
// refused before any file is looked for.
#include "web/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestHead, EndIsTheFirstEmptyLineWithinTheLimit) {
    struct Case {
        std::string bytes;
        web::Head expected;
        std::size_t length;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", web::Head::Complete, 27},
        {"GET / HTTP/1.1\nHost: a\n\n", web::Head::Complete, 24},
        {"GET / HTTP/1.1\r\nHost: a\r\n", web::Head::Incomplete, 0},
        {"\r\n", web::Head::Incomplete, 0},  // a first line is never the end
        {std::string(web::kHeadLimit, 'x'), web::Head::TooLarge, 0},
        {"GET / HTTP/1.1\r\nX: " + std::string(web::kHeadLimit, 'y') + "\r\n\r\n", web::Head::TooLarge, 0},
    };
    for (const Case& c : cases) {
        std::size_t length = 0;
        EXPECT_EQ(web::findHead(c.bytes, &length), c.expected) << c.bytes.substr(0, 40);
        if (c.expected == web::Head::Complete) EXPECT_EQ(length, c.length);
    }
}

// The limit counts the whole head, its empty line included: a head that ends on the limit's last
// byte is whole, one byte more is too large.
TEST(RequestHead, HeadEndingOnTheLimitIsWholeOneByteMoreIsTooLarge) {
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    for (const std::size_t total : {web::kHeadLimit, web::kHeadLimit + 1}) {
        const std::string head = start + std::string(total - start.size() - end.size(), 'y') + end;
        ASSERT_EQ(head.size(), total);
        std::size_t length = 0;
        const web::Head found = web::findHead(head, &length);
        if (total == web::kHeadLimit) {
            EXPECT_EQ(found, web::Head::Complete);
            EXPECT_EQ(length, total);
        } else {
            EXPECT_EQ(found, web::Head::TooLarge);
        }
    }
}

TEST(RequestHead, RequestLineFieldsAndRefusals) {
    websRec wp;
    ASSERT_TRUE(web::parseRequestHead("GET /a/b.html?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", wp));
    EXPECT_EQ(wp.method, "GET");
    EXPECT_EQ(wp.url, "/a/b.html?x=1&y");
    EXPECT_EQ(wp.path, "/a/b.html");
    EXPECT_EQ(wp.query, "x=1&y");
    EXPECT_EQ(wp.protocol, "HTTP/1.1");
    EXPECT_EQ(wp.headers, "Host: h\r\n\r\n");
    // The path (and the URL before its query) is folded once, here; the query is left as sent.
    websRec folded;
    ASSERT_TRUE(web::parseRequestHead("GET /.//%63erts/./server.pem?a.css&b=%2e HTTP/1.1\r\n\r\n", folded));
    EXPECT_EQ(folded.path, "/certs/server.pem");
    EXPECT_EQ(folded.url, "/certs/server.pem?a.css&b=%2e");
    EXPECT_EQ(folded.query, "a.css&b=%2e");
    // A path that does not fold is left empty: the kit refuses the request before any handler.
    websRec escape;
    ASSERT_TRUE(web::parseRequestHead("GET /a/%2e%2e/b HTTP/1.1\r\n\r\n", escape));
    EXPECT_EQ(escape.path, "");
    websUrlHandlerRequest(&escape);
    EXPECT_EQ(escape.code, 500);
    EXPECT_NE(escape.reply.find("Invalid URL"), std::string::npos);
    websRec head;
    ASSERT_TRUE(web::parseRequestHead("HEAD / HTTP/1.0\r\n\r\n", head));
    EXPECT_NE(head.flags & WEBS_HEAD_REQUEST, 0u);

    const char* refused[] = {
        "GET / HTTP/2.0\r\n\r\n",
        "DELETE / HTTP/1.1\r\n\r\n",
        "GET a HTTP/1.1\r\n\r\n",
        "GET /a b HTTP/1.1\r\n\r\n",
        "GET / \r\n\r\n",
        "GET\r\n\r\n",
        "GET /\x01 HTTP/1.1\r\n\r\n",
    };
    for (const char* line : refused) {
        websRec bad;
        EXPECT_FALSE(web::parseRequestHead(line, bad)) << line;
    }
}

// Heads a proxy in front of the server could frame otherwise than the server: refused. Their
// near neighbours that every reader takes alike pass.
TEST(RequestHead, FramingAProxyCouldReadOtherwiseIsAmbiguous) {
    struct Case {
        const char* headers;
        bool ambiguous;
    };
    const Case cases[] = {
        {"Transfer-Encoding : chunked\r\n\r\n", true},
        {"Content-Length\t: 5\r\n\r\n", true},
        {"Host: a\r\nX Y: 1\r\n\r\n", true},
        {"Host: a\r\n chunked\r\n\r\n", true},  // a line continued from the one before
        {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", true},
        {"Content-Length: 5, 6\r\n\r\n", true},
        {"content-length: 5\r\nCONTENT-LENGTH: 50\r\n\r\n", true},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"transfer-encoding: identity\r\ncontent-length: 0\r\n\r\n", true},
        {"Content-Length: 5\r\nContent-Length: 5\r\n\r\n", false},
        {"Content-Length:5 \r\nContent-Length: 5, 5\r\n\r\n", false},
        {"Host: a b\r\nContent-Length: 5\r\n\r\n", false},
        {"Transfer-Encoding: chunked\r\n\r\n", false},  // refused as not implemented instead
        {"X-Content-Length: 6\r\nContent-Length: 5\r\n\r\n", false},
        {"\r\n", false},
    };
    for (const Case& k : cases) EXPECT_EQ(web::headFramingAmbiguous(k.headers), k.ambiguous) << k.headers;
}

TEST(RequestHead, TransferEncodingIsSeenInAnyCase) {
    EXPECT_TRUE(web::headHasTransferEncoding("Host: a\r\nTRANSFER-ENCODING: chunked\r\n\r\n"));
    EXPECT_FALSE(web::headHasTransferEncoding("Host: a\r\nX-Transfer-Encoding: chunked\r\n\r\n"));
}

TEST(ValidateUrl, NoPathLeavesItsTree) {
    struct Case {
        const char* path;
        int result;
        const char* decoded;
    };
    const Case cases[] = {
        {"/login.html", 0, "/login.html"},
        {"/a%20b.css", 0, "/a b.css"},
        {"/dir/", 0, "/dir/"},
        {"/a..b/c", 0, "/a..b/c"},
        {"/../system/x", -1, nullptr},
        {"/a/..", -1, nullptr},
        {"//a//b", 0, "/a/b"},
        {"/./a/./b", 0, "/a/b"},
        {"/%2e/a", 0, "/a"},
        {"/.//a", 0, "/a"},
        {"/a/.", 0, "/a/"},
        {"/", 0, "/"},
        {"//", 0, "/"},
        {"/./", 0, "/"},
        {"/%252e/a", 0, "/%2e/a"},
        {"/.a/b.", 0, "/.a/b."},
        {"/a/%2e%2E/b", -1, nullptr},
        {"/%2e./x", -1, nullptr},
        {"/%2e%2e/x", -1, nullptr},
        {"/.%2E/x", -1, nullptr},
        {"/a%2fb", -1, nullptr},
        {"/a%2F..%2Fb", -1, nullptr},
        {"/a\\b", -1, nullptr},
        {"/a%5c..%5cb", -1, nullptr},
        {"/a%00.css", -1, nullptr},
        {"/a%4", -1, nullptr},
        {"/a%zz", -1, nullptr},
        {"relative", -1, nullptr},
    };
    for (const Case& c : cases) {
        std::string decoded;
        EXPECT_EQ(websValidateUrl(c.path, &decoded), c.result) << c.path;
        if (c.result == 0) EXPECT_EQ(decoded, c.decoded);
        // A folded path is its own fold: the one spelling is stable.
        if (c.result == 0) EXPECT_EQ(websPathIsFolded(decoded), decoded.find('%') == std::string::npos) << c.path;
    }
    EXPECT_FALSE(websPathIsFolded("//a"));
    EXPECT_FALSE(websPathIsFolded("/%61"));  // the kit decoded it once; a second decoding is refused
}

}  // namespace
