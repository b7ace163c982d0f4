// The mail client on the manual clock: replies read as whole lines (multi-line, split, another
// code, silence), body and command lines that never carry a loose CR or LF, and the dialogue against
// a scripted server: each step's failure, refused recipients, the HELO and From naming and the
// connection retries.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "blockgen/email.h"
#include "blockgen/network.h"
#include "email/email.h"
#include "kernel/clock.h"
#include "model/instances.h"
#include "net/host_lib.h"
#include "send_without_time.h"
#include "smtp_peer.h"
#include "strings/unicode.h"
#include "testsupport/group_queues.h"
#include "testsupport/kernel_task.h"

namespace {

using testsupport::ScriptedSmtp;

// 6 s are 360 ticks. The 6 ms are less than one tick of about 16.7 ms and count as a whole one,
// which gives 361.
constexpr int kReplyWait = 361;  // 6 s and 6 ms of 60 ticks a second
// How far runInTask may move the clock: a task back from a socket wait may find the clock well
// ahead (the advance does not wait for it), so a bound near the waits' sum could end too early.
constexpr std::uint64_t kClockBound = 3600 * 1024;

// getResponse and the line writers on one end of a socket pair; the test plays the server.
class SmtpLines : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock moves when the test moves it, so a time-out cannot pass by itself on a slow
        // machine.
        kernel::clockStart(kernel::ClockMode::Manual);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        // pair_[0] is the client's end and pair_[1] the server's, which the test reads and writes
        // directly.
        connection_.socket = pair_[0];
    }
    void TearDown() override {
        ::close(pair_[0]);
        // A test that has closed the server's end itself sets it to -1, so that it is not closed a
        // second time.
        if (pair_[1] >= 0) ::close(pair_[1]);
        kernel::clockShutdown();
    }
    void serverSends(const std::string& bytes) {
        ASSERT_EQ(::send(pair_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::string clientSent() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        // MSG_DONTWAIT ends the loop as soon as the socket is empty. The client's call has
        // returned by then, so its bytes are already there.
        while ((n = ::recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // getResponse in a task. Without time the clock stands still, so only the bytes already sent
    // can end it; with time the clock moves on until it returns, and the ticks it took are at least
    // its time-outs (the socket wait may see a few more pass before it reads the clock).
    std::pair<int, unsigned> respond(const char* code, bool withTime) {
        int result = 99;
        unsigned took = 0;
        auto body = [&] {
            // The ticks are read inside the task, so the time needed to start it is not counted.
            const unsigned start = tickGet();
            result = getResponse(code, connection_);
            took = tickGet() - start;
        };
        if (withTime) {
            EXPECT_TRUE(testsupport::runInTask(body, kClockBound));
        } else {
            SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            EXPECT_NE(testsupport::spawnTask([&] {
                          body();
                          semGive(done);
                      }),
                      ERROR);
            // The wait has no limit and the body writes to locals of this function by reference,
            // so it must not return before the task is done.
            EXPECT_EQ(semTake(done, WAIT_FOREVER), OK);
            semDelete(done);
        }
        return {result, took};
    }

    int pair_[2] = {-1, -1};
    SmtpConnection connection_;
};

TEST_F(SmtpLines, RepliesAreWholeLinesOfTheExpectedCode) {
    struct Case {
        const char* sent;
        const char* code;
        int result;
        // A case marked as waiting runs with the clock moving. The others must finish from the
        // bytes already sent, because no time-out can end them.
        bool waits;  // for its three time-outs
    } const cases[] = {
        {"250 OK\r\n", "250", 0, false},
        {"250-first\r\n250-second\r\n250 last\r\n", "250", 0, false},
        {"250 bare line end\n", "250", 0, false},
        {"550 no such user\r\n", "250", -1, false},  // another code fails at once
        {"25", "250", -1, true},                     // never completed
        {"250-more to come\r\n", "250", -1, true},   // a multi-line reply without its end
        {"", "220", -1, true},                       // a silent server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // The unfinished "25" stays in the buffer and would otherwise be joined to the next case's
        // reply.
        connection_.pending.clear();
        if (*c.sent != '\0') serverSends(c.sent);
        const auto [result, took] = respond(c.code, c.waits);
        EXPECT_EQ(result, c.result);
        // Three waits of 361 ticks make 1083.
        if (c.waits) EXPECT_GE(took, 3u * kReplyWait);
    }
}

TEST_F(SmtpLines, LeftoversNeverAnswerTheNextStep) {
    // Both lines arrive together, but the 354 came before anything asked for it. The next call has
    // to drop it and then run through all its waits, which is what the ticks below show.
    serverSends("250 OK\r\n354 unasked\r\n");
    EXPECT_EQ(respond("250", false).first, 0);
    const auto [result, took] = respond("354", true);
    EXPECT_EQ(result, -1);
    EXPECT_GE(took, 3u * kReplyWait);
}

TEST_F(SmtpLines, SplitRepliesAreJoined) {
    // The cut falls inside the code of the last line: "25" and "0 two" have to become "250 two"
    // before the reply can be judged.
    serverSends("250-one\r\n25");
    // The task writes the result while the test is reading it, hence the atomic.
    std::atomic<int> result{99};
    const TASK_ID task = testsupport::spawnTask([&] { result = getResponse("250", connection_); });
    ASSERT_NE(task, ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(result, 99);  // waiting for the rest
    serverSends("0 two\r\n");
    ASSERT_TRUE(testsupport::runInTask([] {}));
    // The task reads the rest when the host gets to it: a loaded machine can take seconds.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result == 99 && std::chrono::steady_clock::now() < bound) ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(result, 0);
}

TEST_F(SmtpLines, AClosedServerFailsAtOnce) {
    ::close(pair_[1]);
    // Stops TearDown from closing the descriptor again, since its number may by then belong to
    // something else.
    pair_[1] = -1;
    // The clock stands still here, so the failure comes from the closed connection and not from a
    // time-out.
    EXPECT_EQ(respond("250", false).first, -1);
}

TEST_F(SmtpLines, BodyLinesBreakAtLineEndsAndSeventySixBytes) {
    const std::string x76(76, 'x');
    // CR LF, a lone LF and a lone CR each end one line, empty lines are kept, and a line end at
    // the very end adds no further line. In SMTP a dot alone on a line ends the mail, so a dot at
    // the start of a line is doubled. That is decided after the split at 76 bytes: in x76 +
    // ".tail" the dot first comes to the front through the split.
    struct Case {
        std::string text, wire;
    } const cases[] = {
        {"", ""},
        {"abc", "abc\r\n"},
        {std::string(100, 'a'), std::string(76, 'a') + "\r\n" + std::string(24, 'a') + "\r\n"},
        {".hidden", "..hidden\r\n"},
        {x76 + ".tail", x76 + "\r\n..tail\r\n"},
        {"a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
        {"a\n\n.b\r\n", "a\r\n\r\n..b\r\n"},
        {"line\r\n.\r\nRCPT TO: <x>", "line\r\n..\r\nRCPT TO: <x>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sendMessageBody(c.text.c_str(), connection_), 0);
        EXPECT_EQ(clientSent(), c.wire);
    }
}

TEST_F(SmtpLines, CommandLinesCarryNoControlCharacters) {
    // CR, LF and tab each become one '-', so "\r\n" gives "--" and the whole text stays a single
    // command.
    EXPECT_EQ(writeLine("RCPT TO: <a@b\r\nDATA\t>", nullptr, connection_), 0);
    EXPECT_EQ(clientSent(), "RCPT TO: <a@b--DATA->\r\n");
}

// ---- whole dialogues against the scripted server ----

struct Network {
    const char* address;
    // Both have to be 1 before the DHCP names below are used.
    u8 ipType, dnsEnable;
    const char* host;
    const char* domain;
};

// These tests run send_email against a ScriptedSmtp on the loopback address, with settings_ as the
// block's frozen settings. A test sets the port and recipients, sends with the clock standing
// still or moving, then compares the bytes the server received and the announcements in the group
// queues. The network block is shared state, so SetUp writes it anew each time.
class SmtpDialogue : public ::testing::Test {
protected:
    void SetUp() override {
        // The Message-ID is compared literally below, so its seed has to be the same on each run.
        email_seed_message_id(7);
        // Zeroed settings leave all recipient fields empty, so a test mails to those it fills in
        // and no others.
        std::memset(settings_, 0, sizeof settings_);
        setNetwork({"10.1.2.3", 0, 0, "0.0.0.0", "0.0.0.0"});
        set(s()->host_name, "127.0.0.1");
        set(s()->errors_to, "unit@plant.example");
        set(s()->subject, "Tank high");
        set(s()->text, "Level above 90%");
        s()->port = 25.0f;
    }
    // Takes out the names a test added with hostAdd.
    void TearDown() override { net::resetHostTable(); }

    email_nv_t* s() { return reinterpret_cast<email_nv_t*>(settings_); }
    template <std::size_t N>
    static void set(char16be (&field)[N], const char* text) {
        unicode_ncopyFromAscii(field, text, static_cast<u16>(N - 1));
    }
    // The recipients lie one after another, 61 units each: 60 characters and the terminator.
    // Number 3 starts at unit 122.
    void recipient(int k, const char* text) { unicode_ncopyFromAscii(s()->recipient + 61 * (k - 1), text, 60); }
    static void setNetwork(const Network& n) {
        const BlockKey key = make_block_key(network_CLASS_ID, 0);
        auto* nv = reinterpret_cast<network_nv_t*>(exe_get_nv_data(key));
        auto* ram = reinterpret_cast<network_ram_t*>(exe_get_RAM_data(key));
        set(nv->ip_address, n.address);
        nv->ip_type = n.ipType;
        nv->dns_enable = n.dnsEnable;
        set(ram->dhcp_host_name, n.host);
        set(ram->dhcp_domain, n.domain);
    }
    int sendWithoutTime(const char16be* attached = nullptr) {
        return testsupport::sendEmailWithoutTime(settings_, attached);
    }
    // Runs send_email in a task as the clock moves on; false when the task did not end in time.
    bool sendTimed(int* result, unsigned* took) {
        return testsupport::runInTask(
            [&] {
                const unsigned start = tickGet();
                *result = send_email(settings_, nullptr, 0);
                *took = tickGet() - start;
            },
            kClockBound);
    }
    // The announcements group 1 received (every group gets the same).
    std::vector<std::string> announced() {
        std::vector<std::string> texts;
        for (const auto& r : groups_.all(0)) texts.push_back(testsupport::GroupQueues::text(r));
        // Comparing the last group with the first shows that the announcements went to both ends
        // of the range. Reading also empties the first queue for the next round of a loop.
        EXPECT_EQ(groups_.all(29).size(), texts.size());
        return texts;
    }

    testsupport::GroupQueues groups_;
    u8 settings_[kEmailSettingsBytes];
};

// A server that accepts everything but the addresses holding "bad".
ScriptedSmtp::Script accepting(const std::string& refuseCommand = "") {
    // The command is captured by value because the script is called long after the argument, often
    // a temporary, has gone.
    return [refuseCommand](const std::string& line) -> std::vector<std::string> {
        // The refusal is tested first so that it also wins over the fixed replies, such as the one
        // for DATA. An empty command would match the start of any line, hence the check.
        if (!refuseCommand.empty() && line.rfind(refuseCommand, 0) == 0) return {"554 refused\r\n"};
        if (line.find("bad") != std::string::npos) return {"550 no such user\r\n"};
        if (line == "DATA") return {"354 go ahead\r\n"};
        if (line == "QUIT") return {"221 bye\r\n"};
        // This reply has two lines, so each dialogue also passes through the reading of a
        // multi-line reply.
        if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0)
            return {"250-mail.example\r\n", "250 8BITMIME\r\n"};
        return {"250 OK\r\n"};
    };
}

TEST_F(SmtpDialogue, RecipientsRefusedAndAcceptedGiveOneMailByteForByte) {
    ScriptedSmtp server({"220 mail.example ESMTP\r\n"}, accepting());
    // A port needs at most 16 bits and .75 two more, which an f32 holds exactly, so it is the
    // client that drops the fraction.
    s()->port = static_cast<f32>(server.port()) + 0.75f;  // used as its whole number
    recipient(1, "one@plant.example");
    // The numbers leave gaps on purpose: empty fields are skipped. The first accepted address
    // becomes To, the later one Cc, and the refused one appears in neither header.
    recipient(3, "bad@plant.example");
    recipient(5, "five@plant.example");
    set(s()->text, std::string(".starts with a dot\r\nsecond line").c_str());
    char16be attached[101];
    unicode_fromAscii(attached, "Attached text");
    // One refused address does not fail the mail as long as another is accepted.
    EXPECT_EQ(sendWithoutTime(attached), 0);
    // The text and the attached message are each followed by an empty line, and the doubled dot
    // comes from the text's own first character. Without a DHCP name the IP address stands in both
    // HELO and From.
    EXPECT_EQ(server.received(),
              "HELO 10.1.2.3\r\n"
              "MAIL FROM: <unit@plant.example>\r\n"
              "RCPT TO: <one@plant.example>\r\n"
              "RCPT TO: <bad@plant.example>\r\n"
              "RCPT TO: <five@plant.example>\r\n"
              "DATA\r\n"
              "MIME-Version: 1.0\r\n"
              "From: \"10.1.2.3 \"<unit@plant.example>\r\n"
              "To: one@plant.example\r\n"
              "Cc: five@plant.example\r\n"
              "Subject: Tank high\r\n"
              "Date: Thu, 1 Jan 1970 00:00:00 GMT\r\n"
              "Message-ID: <337897.278240558-1970@.>\r\n"
              "Content-Type: text/plain; charset=ISO-8859-1\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "..starts with a dot\r\n"
              "second line\r\n"
              "\r\n"
              "Attached text\r\n"
              "\r\n"
              ".\r\n"
              "QUIT\r\n");
    // The refusal is announced during the dialogue and the success at its end, so the order
    // matters.
    EXPECT_EQ(announced(),
              (std::vector<std::string>{"Email1: Invalid recipient address", "Email1: Sent successfully"}));
}

TEST_F(SmtpDialogue, EachStepsFailureIsAnnouncedAndEndsWithoutQuit) {
    // Each row lets the dialogue get one step further than the row before it, except that the row
    // without recipients stops before any RCPT is sent.
    struct Case {
        const char* greeting;
        const char* refused;  // the command the server refuses
        bool anyRecipient;
        const char* lastSent;  // the last line the client sent
        const char* outcome;
    } const cases[] = {
        {"554 go away\r\n", "", true, "", "Email1: Unable to connect to mail server"},
        {"220 hi\r\n", "HELO", true, "HELO 10.1.2.3\r\n", "Email1: Mail server rejected introduction"},
        {"220 hi\r\n", "MAIL FROM", true, "MAIL FROM: <unit@plant.example>\r\n", "Email1: Invalid 'Errors To' address"},
        {"220 hi\r\n", "", false, "MAIL FROM: <unit@plant.example>\r\n", "Email1: No valid recipient addresses"},
        {"220 hi\r\n", "DATA", true, "DATA\r\n", "Email1: Mail server rejected data"},
        {"220 hi\r\n", ".", true, ".\r\n", "Email1: Mail server rejected email -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        ScriptedSmtp server({c.greeting}, accepting(c.refused));
        s()->port = server.port();
        // The settings are kept from round to round, so the field is written each time, with an
        // empty text where no recipient is wanted.
        recipient(1, c.anyRecipient ? "one@plant.example" : "");
        // The clock stands still, so each failure follows from a reply or from the settings and
        // not from a time-out.
        EXPECT_EQ(sendWithoutTime(), -1);
        const std::string& sent = server.received();
        const std::string last = *c.lastSent == '\0' ? "" : c.lastSent;
        // The ending is compared. If less than that was received, the whole text is used, since
        // the subtraction would wrap.
        EXPECT_EQ(sent.size() >= last.size() ? sent.substr(sent.size() - last.size()) : sent, last);
        EXPECT_EQ(sent.find("QUIT"), std::string::npos);
        if (!c.anyRecipient) EXPECT_EQ(sent.find("RCPT"), std::string::npos);
        EXPECT_EQ(announced(), std::vector<std::string>{c.outcome});
    }
}

TEST_F(SmtpDialogue, TheUnitNamesItselfByDhcpNamesOnlyWhenTheyAreInUse) {
    // The names count when address type and DNS are both 1 and the host name is set. A missing
    // domain is simply left off, which gives "rec7" alone. In the other rows the IP address is
    // used, and From then carries the Errors To address.
    struct Case {
        Network network;
        const char* helo;
        const char* from;
    } const cases[] = {
        {{"10.1.2.3", 1, 1, "rec7", "plant.example"}, "HELO rec7.plant.example", "From: rec7@plant.example"},
        {{"10.1.2.3", 1, 1, "rec7", "0.0.0.0"}, "HELO rec7", "From: rec7"},
        {{"10.1.2.3", 1, 0, "rec7", "plant.example"}, "HELO 10.1.2.3", "From: \"10.1.2.3 \"<unit@plant.example>"},
        {{"10.1.2.3", 0, 1, "rec7", "plant.example"}, "HELO 10.1.2.3", "From: \"10.1.2.3 \"<unit@plant.example>"},
        {{"10.1.2.3", 1, 1, "0.0.0.0", "plant.example"}, "HELO 10.1.2.3", "From: \"10.1.2.3 \"<unit@plant.example>"},
    };
    recipient(1, "one@plant.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helo);
        setNetwork(c.network);
        ScriptedSmtp server({"220 hi\r\n"}, accepting());
        s()->port = server.port();
        EXPECT_EQ(sendWithoutTime(), 0);
        const std::string& sent = server.received();
        // The leading CR LF makes this match a whole header line and not a part of another one.
        EXPECT_NE(sent.find(std::string("\r\n") + c.from + "\r\n"), std::string::npos) << sent;
        // Searching backwards from position 0 can match at the very start alone, so HELO has to be
        // the first line sent.
        EXPECT_EQ(sent.rfind(std::string(c.helo) + "\r\n", 0), 0u) << sent;
        // Called for its side effect: it empties the announcement queues before the next round.
        announced();
    }
}

TEST_F(SmtpDialogue, SettingsNeverAddLinesToTheMail) {
    ScriptedSmtp server({"220 hi\r\n"}, accepting());
    s()->port = server.port();
    // The address closes its own bracket and tries to begin a second command. With both control
    // characters turned into '-', it remains one RCPT line, ended by the client's own ">".
    recipient(1, "one@plant.example>\r\nRCPT TO: <evil@x");
    set(s()->subject, "Hi\r\nBcc: evil@x");
    EXPECT_EQ(sendWithoutTime(), 0);
    const std::string& sent = server.received();
    EXPECT_NE(sent.find("RCPT TO: <one@plant.example>--RCPT TO: <evil@x>\r\n"), std::string::npos);
    EXPECT_NE(sent.find("Subject: Hi--Bcc: evil@x\r\n"), std::string::npos);
    // The words may stay in the subject, but no line of the mail may begin with them.
    EXPECT_EQ(sent.find("\r\nBcc"), std::string::npos);
    announced();
}

TEST_F(SmtpDialogue, AHostNameResolvesThroughTheHostTable) {
    ScriptedSmtp server({"220 hi\r\n"}, accepting());
    s()->port = server.port();
    set(s()->host_name, "mail.plant.example");
    // The name is known through this entry, which points it at the scripted server on the loopback
    // address.
    hostAdd("mail.plant.example", "127.0.0.1");
    recipient(1, "one@plant.example");
    EXPECT_EQ(sendWithoutTime(), 0);
    EXPECT_EQ(announced(), std::vector<std::string>{"Email1: Sent successfully"});
}

// Failures to connect, with the clock moved on until the client gives up.
TEST_F(SmtpDialogue, ConnectionFailuresAreRetriedThenAnnouncedOnce) {
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system pick a free port, and getsockname reads back
    // which one. The socket stays open until the end so that no other program can take the port
    // and start listening.
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&at), &len);
    const f32 refusedPort = ntohs(at.sin_port);  // bound, never listening: connects are refused
    struct Case {
        const char* host;
        f32 port;
        // At 60 ticks a second, 61 * 60 is 61 s for a name that cannot be resolved and 21 * 60 is
        // 21 s for a refused connection. The remaining rows have no usable port (0.9 becomes 0,
        // 65536 is one too many) and fail at once without another try.
        unsigned ticks;  // the waits between tries
        bool exact;      // no socket wait can add to them
        const char* outcome;
    } const cases[] = {
        {"nowhere.plant.example", 25.0f, 61 * 60, true, "Email1: Mail server not found (unable to resolve DNS)"},
        {"127.0.0.1", refusedPort, 21 * 60, false, "Email1: Unable to connect to mail server"},
        {"127.0.0.1", std::numeric_limits<f32>::quiet_NaN(), 0, true, "Email1: Unable to connect to mail server"},
        {"127.0.0.1", 0.9f, 0, true, "Email1: Unable to connect to mail server"},
        {"127.0.0.1", 65536.0f, 0, true, "Email1: Unable to connect to mail server"},
        {"127.0.0.1", -25.0f, 0, true, "Email1: Unable to connect to mail server"},
    };
    recipient(1, "one@plant.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        set(s()->host_name, c.host);
        s()->port = c.port;
        int result = 99;
        unsigned took = 0;
        ASSERT_TRUE(sendTimed(&result, &took));
        EXPECT_EQ(result, -1);
        // The clock can run on while the client is inside a socket call, so the refused connection
        // has a lower bound and no exact count.
        if (c.exact) EXPECT_EQ(took, c.ticks);
        EXPECT_GE(took, c.ticks);
        // However many tries were made, there is one announcement.
        EXPECT_EQ(announced(), std::vector<std::string>{c.outcome});
    }
    ::close(closed);
}

TEST_F(SmtpDialogue, ASilentServerFailsAfterThreeWaits) {
    // The server accepts the connection but sends no greeting and answers nothing.
    ScriptedSmtp server({}, [](const std::string&) { return std::vector<std::string>{}; });
    s()->port = server.port();
    recipient(1, "one@plant.example");
    int result = 99;
    unsigned took = 0;
    ASSERT_TRUE(sendTimed(&result, &took));
    EXPECT_EQ(result, -1);
    EXPECT_GE(took, 3u * kReplyWait);
    // The client waits for the greeting before it sends HELO, so nothing has reached the server.
    // The outcome is announced in the same words as a failed connection.
    EXPECT_EQ(server.received(), "");
    EXPECT_EQ(announced(), std::vector<std::string>{"Email1: Unable to connect to mail server"});
}

}  // namespace
