// Parameter writes over a session's Modbus connection: the frames by type, the slave's exception
// as the result and its text, and the failures that send nothing or close the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/own_bridges.h"
#include "fake_slave.h"
#include "model/data_types.h"
#include "qv_web/web_cisp.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

std::string frame(CISP cisp, u8 type, const void* value) {
    u8 bytes[260];
    u32 length = 0;
    if (!qv_web::build_cisp_frame(cisp, type, value, 255, bytes, &length)) return "";
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

TEST(WebCispFrame, RegistersByType) {
    const u8 one = 1;
    const i16 minus = -2;
    const float f = 1.0f;
    const u16 abc[] = {'a', 'b', 'c', 0};
    struct Case {
        u8 type;
        const void* value;
        std::string expected;
    };
    const std::string head("\0\0\0\0", 4);
    const Case cases[] = {
        {PT_BIT, &one, head + std::string("\0\x0b\xff\x6b\xe4\0\0\0\0\x01\x02\0\x01", 13)},
        {PT_I16, &minus, head + std::string("\0\x0b\xff\x6b\xe4\0\0\0\0\x01\x02\xff\xfe", 13)},
        {PT_F32, &f, head + std::string("\0\x0d\xff\x6b\xe4\0\0\0\0\x02\x04\x3f\x80\0\0", 15)},
        {PT_STRING, abc, head + std::string("\0\x11\xff\x6b\xe4\0\0\0\0\x04\x08\0a\0b\0c\0\0", 19)},
    };
    for (const Case& c : cases) EXPECT_EQ(frame(0xE4000000, c.type, c.value), c.expected) << int(c.type);
    EXPECT_EQ(frame(0xE4000000, 1, &one).size(), 17u);
    EXPECT_EQ(frame(0xE4000000, 12, &one), "");  // no register form
    std::u16string longText(121, u'x');
    EXPECT_EQ(frame(0xE4000000, PT_STRING, longText.c_str()), "");  // would pass the slave's length limit
}

class WebCispWrite : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        socket_ = testsupport::connectToLoopback(static_cast<u16>(slave_.port()));
        ASSERT_GE(socket_, 0);
    }
    void TearDown() override { qv_web::close_modbus(&socket_); }
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    webtest::FakeSlave slave_;
    int socket_ = -1;
    static constexpr CISP kServerEnable = 0xE4000000;  // a bit
    static constexpr CISP kUserId = 0xE8000303;        // a text of 21
};

TEST_F(WebCispWrite, ResultsAndTexts) {
    const u8 one = 1;
    EXPECT_EQ(Web_CISP_write(kServerEnable, PT_BIT, &one, &socket_), 0);
    slave_.writeAnswer.store(1);
    EXPECT_EQ(Web_CISP_write(kServerEnable, PT_BIT, &one, &socket_), 1);
    slave_.writeAnswer.store(0);
    const std::size_t sent = slave_.requests().size();
    EXPECT_EQ(Web_CISP_write(kServerEnable, PT_U8, &one, &socket_), WEB_CISP_WRONG_TYPE);
    const std::u16string tooLong(21, u'x');
    EXPECT_EQ(Web_CISP_write(kUserId, PT_STRING, tooLong.c_str(), &socket_), WEB_CISP_TOO_LONG);
    EXPECT_EQ(Web_CISP_write(0xFFFFFFFF, PT_BIT, &one, &socket_), WEB_CISP_NO_SOCKET);
    EXPECT_EQ(Web_CISP_write(kServerEnable, PT_BIT, nullptr, &socket_), WEB_CISP_NO_SOCKET);
    EXPECT_EQ(slave_.requests().size(), sent);  // none of these sent anything
    const std::u16string fits(20, u'x');
    EXPECT_EQ(Web_CISP_write(kUserId, PT_STRING, fits.c_str(), &socket_), 0);

    struct Text {
        u8 result;
        const char* text;
    };
    const Text texts[] = {{1, "Access denied"},         {2, "Parameter address error"}, {3, "No such parameter"},
                          {4, "Insufficient data"},     {5, "Parameter not available"}, {6, "Value is out of limits"},
                          {8, "Parameter write error"}, {10, "Parameter write error"}};
    for (const Text& t : texts) {
        JSONNODE* node = json_new(JSON_NODE);
        Web_generate_json_string_from_modbus_excp(node, t.result);
        json_char* w = json_write(node);
        std::string narrow;
        for (json_char* p = w; *p != 0; ++p) narrow += static_cast<char>(*p);
        json_free(w);
        json_delete(node);
        EXPECT_EQ(narrow, std::string("{\"error\":\"") + t.text + "\"}");
    }
}

TEST_F(WebCispWrite, ReplyCutAfterItsHeaderClosesTheSocket) {
    const u8 one = 1;
    slave_.writeAnswer.store(-1);
    u8 result = 0;
    // The wait for the rest runs on the kernel clock: 5 s of it pass in a task.
    ASSERT_TRUE(board_->runInTask([&] { result = Web_CISP_write(kServerEnable, PT_BIT, &one, &socket_); }));
    EXPECT_EQ(result, WEB_CISP_SHORT);
    EXPECT_EQ(socket_, -1);  // a late reply cannot answer the next write
    EXPECT_EQ(Web_CISP_write(kServerEnable, PT_BIT, &one, &socket_), WEB_CISP_NO_SOCKET);
}

// A session's connection that a failed write closes is forgotten as one of the instrument's own
// bridges, however often that happens: the table keeps room for the next session's connection.
TEST_F(WebCispWrite, AConnectionAFailedWriteClosesIsNoLongerABridge) {
    const u8 one = 1;
    slave_.writeAnswer.store(-1);
    for (std::size_t i = 0; i <= own_bridges::kMostBridges; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_TRUE(own_bridges::add(s)) << i;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(slave_.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_TRUE(board_->runInTask([&] { Web_CISP_write(kServerEnable, PT_BIT, &one, &s); }));
        EXPECT_EQ(s, -1);
    }
}

// A write whose answer does not matter leaves after the round's replies; its reply (here an
// exception) is read before the next write's, which gets its own answer, whichever way it was sent.
TEST_F(WebCispWrite, APostedWriteIsAnsweredBeforeTheNextWriteAndNeverInItsPlace) {
    const u8 one = 1;
    const std::u16string name(u"alice");
    const auto posted = [](const std::string& rq) {
        return rq.size() >= 12 && rq.substr(8, 4) == std::string("\xe4\0\0\0", 4);
    };
    const auto named = [](const std::string& rq) {
        return rq.size() >= 12 && rq.substr(8, 4) == std::string("\xe8\0\x03\x03", 4);
    };
    enum class Round { None, Sent, SentAndAnswered };
    for (Round round : {Round::None, Round::Sent, Round::SentAndAnswered}) {
        SCOPED_TRACE(static_cast<int>(round));
        slave_.answerOnly.store(kServerEnable);
        slave_.writeAnswer.store(3);
        const std::size_t before = slave_.requests().size();
        ASSERT_EQ(qv_web::post_cisp_write(kServerEnable, PT_BIT, &one, &socket_), WEB_CISP_OK);
        EXPECT_EQ(slave_.requests().size(), before);  // nothing leaves with the reply being built
        if (round != Round::None) qv_web::settle_owed_writes();
        if (round == Round::SentAndAnswered) {
            ASSERT_TRUE(slave_.awaitRequest(posted));
            qv_web::settle_owed_writes();  // reads the reply when it has come
        }
        EXPECT_EQ(Web_CISP_write(kUserId, PT_STRING, name.c_str(), &socket_), WEB_CISP_OK);
        const std::vector<std::string> sent = slave_.requests();
        ASSERT_EQ(sent.size(), before + 2);
        EXPECT_TRUE(posted(sent[before]));
        EXPECT_TRUE(named(sent[before + 1]));
        slave_.answerOnly.store(0);
        slave_.writeAnswer.store(0);
    }
    // A refused write owes nothing.
    EXPECT_EQ(qv_web::post_cisp_write(kServerEnable, PT_U8, &one, &socket_), WEB_CISP_WRONG_TYPE);
    EXPECT_EQ(Web_CISP_write(kServerEnable, PT_BIT, &one, &socket_), WEB_CISP_OK);
}

// A connection closed with a write still owed forgets it: the next connection, most likely on the
// same descriptor, never sends it nor takes its own first reply for it.
TEST_F(WebCispWrite, AClosedConnectionForgetsWhatItOwed) {
    const u8 one = 1;
    ASSERT_EQ(qv_web::post_cisp_write(kServerEnable, PT_BIT, &one, &socket_), WEB_CISP_OK);
    qv_web::close_modbus(&socket_);
    EXPECT_EQ(socket_, -1);
    socket_ = testsupport::connectToLoopback(static_cast<u16>(slave_.port()));
    ASSERT_GE(socket_, 0);
    const std::u16string name(u"alice");
    EXPECT_EQ(Web_CISP_write(kUserId, PT_STRING, name.c_str(), &socket_), WEB_CISP_OK);
    EXPECT_EQ(Web_CISP_write(kUserId, PT_STRING, name.c_str(), &socket_), WEB_CISP_OK);
    for (const std::string& rq : slave_.requests()) EXPECT_EQ(rq.substr(8, 4), std::string("\xe8\0\x03\x03", 4));
}

}  // namespace
