// Sessions on the manual clock over plain sockets: replies before and after login, access, the
// session limit and lockdown, the idle sweep, and stalled clients that must not hold up others.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "access/security_services.h"
#include "ftp/ftpd.h"
#include "ftp_fixture.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

using ftptest::FtpServerTest;

// Nanoseconds in a second, the unit the clock is advanced in: 150 * kSecond moves it on by 150 s.
// The ull suffix keeps such products in 64 bits, as 201 * 1000000000 would overflow a 32-bit int.
constexpr std::uint64_t kSecond = 1000000000ull;

// One command and the whole reply it must get. A reply of several lines is a single string with
// the lines joined by \n, as in the HELP row.
struct Exchange {
    const char* command;
    const char* reply;
};

// Sends the rows in order over one session, so what a row changes (login, directory, a pending
// rename) holds for the rows after it. EXPECT is used rather than ASSERT, so a wrong reply is
// reported with its command and the table goes on.
void expectReplies(ftptest::Client& c, std::initializer_list<Exchange> table) {
    for (const Exchange& e : table) EXPECT_EQ(c.command(e.command), e.reply) << e.command;
}

// Wrong passwords slow the next PASS from the same address (1 s, then 2 s, ...) in that session
// alone: a client from another address logs in meanwhile at once. A success ends the slowing.
TEST_F(FtpServerTest, FailedPasswordsSlowTheNextLoginOfTheirAddressOnly) {
    // Clock ticks in one second; the limits below are differences of tickGet(), so they are
    // counted in ticks too.
    const u32 second = static_cast<u32>(sysClkRateGet());
    auto guesser = client();
    auto other = std::make_unique<ftptest::Client>(port_, manual_, "127.0.0.2");
    // Both sessions are open before the first failure, so setting up a connection is not part of
    // the times measured below.
    ASSERT_EQ(guesser->reply().compare(0, 3, "220"), 0);
    ASSERT_EQ(other->reply().compare(0, 3, "220"), 0);
    // Logs the guesser in as alice and stores the ticks that the whole login took, USER and PASS
    // together. The difference is unsigned, so it stays right even if the tick counter wraps
    // between the two readings.
    const auto timed = [&](const std::string& password, u32* ticks) {
        const u32 before = tickGet();
        const std::string r = guesser->login("alice", password);
        *ticks = tickGet() - before;
        return r;
    };
    u32 ticks = 0;
    // The wait runs from the failure, which the clock may have left a tick or two behind by the
    // time the next PASS is sent.
    const u32 firstTry = tickGet();
    // No failure precedes this one, so it is answered without a wait, in under a second.
    EXPECT_EQ(timed("x", &ticks), "530 Login failed.");
    EXPECT_LT(ticks, second);
    // USER and PASS go out separately here, since the reply to PASS must stay outstanding while
    // the other client logs in.
    EXPECT_EQ(guesser->command("USER alice"), "331 Password required");
    const u32 before = tickGet();
    guesser->send("PASS y");
    // Done while the guesser's PASS is still waiting. A wait that blocked the whole server, or one
    // counted for every address, would push this login past one second.
    EXPECT_EQ(other->login("alice", "pa"), "230 User logged in");
    EXPECT_LT(tickGet() - before, second);
    EXPECT_EQ(guesser->reply(), "530 Login failed.");
    // Counted from before the first failure, so the span covers the whole wait of one second
    // wherever within it the second PASS was sent.
    EXPECT_GE(tickGet() - firstTry, second);
    EXPECT_EQ(timed("pa", &ticks), "230 User logged in");
    // Two failures make the wait 2 s, and it applies to a right password as well. The two ticks
    // taken off allow for the part of the wait that passed before timed() read the clock: at 60
    // ticks a second, 118 would be enough.
    EXPECT_GE(ticks, 2 * second - 2);
    // The success in between has cleared the count, so this failure is answered as fast as the
    // very first one. Had the two earlier failures still counted, it would have had to wait.
    EXPECT_EQ(timed("z", &ticks), "530 Login failed.");
    EXPECT_LT(ticks, second);
}

// The order of the rows matters. PASS pa succeeds without a new USER, so the name given before a
// failed PASS is kept. RNTO is refused after a failed RNFR and accepted after a good one, and the
// second RMD and DELE fail because the first ones worked. The lower case "list" gets the answer of
// a known command, not the 500 that FEAT gets.
TEST_F(FtpServerTest, RepliesBeforeAndAfterLogin) {
    // The 1000 bytes are what the SIZE row expects. The number is padded on the left, so 1000 here
    // and the single digits in the bob and alice test end in the same column.
    writeFile("system", "k.cfg", std::string(1000, 'k'));
    // The first field is the access time and the second the modification time. It is set by hand
    // because the MDTM row needs a fixed value, 20240105090000, and a file just written would
    // carry the present time.
    utimbuf jan5{1704445200, 1704445200};  // 2024-01-05 09:00:00 UTC
    ASSERT_EQ(utime(hostPath("system", "k.cfg").c_str(), &jan5), 0);
    auto c = client();
    // The greeting has to be read before the first command; left unread, it would be taken for the
    // reply to PWD and each later row would be compared with the reply before its own.
    EXPECT_EQ(c->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    // "RETR /usb/../startup/x" is refused like "/startup/x", so access is judged on the path after
    // ".." is resolved. The last two numbers of PORT are the high and low byte of the port: 200,10
    // is 200 * 256 + 10 = 51210 and accepted, 0,80 is port 80 and below 1024, and 300 does not fit
    // a byte. An address with five numbers is refused as well.
    expectReplies(*c, {
                          {"PWD", "530 USER and PASS required"},
                          {"list", "530 USER and PASS required"},
                          {"SYST", "215 UNIX Type: L8 Version: VxWorks"},
                          {"HELP",
                           "214-The following commands are recognized:\nHELP\tUSER\tPASS\tQUIT\tLIST\tNLST\n"
                           "RETR\tSTOR\tCWD\tTYPE\tPORT\tPWD\nSTRU\tMODE\tALLO\tACCT\tPASV\tNOOP\n"
                           "DELE\tRNFR\tRNTO\tMKD\tRMD\tMDTM\nSIZE\tSYST\tXCWD\tXPWD\tXMKD\tXRMD\n"
                           "214 End of command list."},
                          {"USER nobody", "331 Password required"},
                          {"PASS x", "530 Login failed."},
                          {"USER alice", "331 Password required"},
                          {"PASS pb", "530 Login failed."},
                          {"PWD", "530 USER and PASS required"},
                          {"PASS pa", "230 User logged in"},
                          {"PWD", "257 Current directory is \"/history\""},
                          {"TYPE a", "200 Type set to A, ASCII mode"},
                          {"TYPE L", "200 Type set to I, binary mode"},
                          {"TYPE E", "504 Parameter not accepted"},
                          {"STRU f", "200 File structure set to NO RECORD"},
                          {"STRU R", "504 Parameter not accepted"},
                          {"MODE S", "200 Stream mode okay"},
                          {"MODE B", "504 Parameter not accepted"},
                          {"ALLO 10", "202 Allocate and Account not required"},
                          {"NOOP", "200 NOOP -- did nothing as requested...hah!"},
                          {"FEAT", "500 Command not recognized"},
                          {"CWD /startup", "550 Guest access denied."},
                          {"CWD /history/nothere", "501 Directory non existent or syntax error"},
                          {"CWD system", "250 Changed directory to \"/system\""},
                          {"CDUP", "250 Changed directory to \"/\""},
                          {"XPWD", "257 Current directory is \"/\""},
                          {"SIZE /system/k.cfg", "213          1000"},
                          {"MDTM /system/k.cfg", "213 20240105090000"},
                          {"SIZE /system/none", "550 File \"/system/none\" not found or permission problem"},
                          {"SIZE /usb", "550 /usb: not a plain file"},
                          {"RETR /startup/x", "550 Guest access denied."},
                          {"RETR /usb/../startup/x", "550 Guest access denied."},
                          {"RETR /pipe/email", "550 Guest access denied."},
                          {"STOR /history/x.uhh", "550 Guest access denied."},
                          {"STOR /system/certs/key.pem", "550 Guest access denied."},
                          {"MKD /system/d", "200 \"/system/d\" directory created"},
                          {"RMD /system/d", "200 Directory /system/d removed"},
                          {"RMD /system/d", "550 File \"/system/d\" not found or permission problem"},
                          {"RNFR /system/none", "550 File \"/system/none\" not found or permission problem"},
                          {"RNTO /system/k2.cfg", "550 No files found or invalid directory or permission problem"},
                          {"RNFR /system/k.cfg", "350 File exists, ready for destination name."},
                          {"RNTO /system/k2.cfg", "250 File renamed successfully."},
                          {"DELE /system/k2.cfg", "200 File deleted successfully."},
                          {"DELE /system/k2.cfg", "550 File \"/system/k2.cfg\" not found or permission problem"},
                          // PORT only to the client itself, on a port from 1024: never to a third party.
                          {"PORT 10,0,0,1,200,10", "504 Parameter not accepted"},
                          {"PORT 127,0,0,1,0,80", "504 Parameter not accepted"},
                          {"PORT 127,0,0,1,200", "504 Parameter not accepted"},
                          {"PORT 127,0,0,1,300,1", "504 Parameter not accepted"},
                          {"PORT 127,0,0,1,200,10", "200 Port set okay"},
                          {"QUIT", "221 Bye...see you later"},
                      });
    EXPECT_EQ(c->reply(), "");  // the server closed the control connection
}

// A command line longer than the session's buffer is taken in pieces of one byte less than the
// buffer, so the piece after the first is a command of its own.
TEST_F(FtpServerTest, ALineLongerThanTheBufferIsCutIntoCommands) {
    auto c = client();
    EXPECT_EQ(c->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    expectReplies(*c, {{"USER alice", "331 Password required"}, {"PASS pa", "230 User logged in"}});
    // The X's fill the first piece to its last byte, so NOOP starts the second piece exactly. With
    // a buffer of 8 bytes it would be seven X's and then NOOP. One X more or less would shift the
    // cut and spoil the second command.
    c->send(std::string(static_cast<std::size_t>(ftpdWindowSize) - 1, 'X') + "NOOP");
    // One send gets two replies: 500 for the piece of X's, then the normal answer to NOOP.
    EXPECT_EQ(c->reply(), "500 Command not recognized");
    EXPECT_EQ(c->reply(), "200 NOOP -- did nothing as requested...hah!");
}

// Three kinds of user are compared: bob, who may read but not change anything, alice, who may do
// both, and one who has no remote password.
TEST_F(FtpServerTest, WritesAndPasswordFilesNeedFullConfiguration) {
    writeFile("system", "security.uhs.zip", "secret");
    writeFile("system", "a.cfg", "a");
    auto bob = client();
    bob->reply();
    EXPECT_EQ(bob->login("bob", "pb"), "230 User logged in");
    // An ordinary file shows bob its size, while the password file is refused even for SIZE, and
    // also when its name is written in capitals. RETR and STOR get their 550 at the command
    // itself, with no PASV sent before them.
    expectReplies(*bob, {
                            {"SIZE /system/a.cfg", "213             1"},
                            {"SIZE /system/security.uhs.zip", "550 Guest access denied."},
                            {"RETR /system/SECURITY.UHS.ZIP", "550 Guest access denied."},
                            {"DELE /system/a.cfg", "550 Guest access denied."},
                            {"MKD /usb/d", "550 Guest access denied."},
                            {"STOR /usb/x", "550 Guest access denied."},
                        });
    auto alice = client();
    alice->reply();
    EXPECT_EQ(alice->login("alice", "pa"), "230 User logged in");
    // The answer of 6 bytes ("secret") shows that the file is there, so bob was refused for his
    // rights and not because the file was missing.
    EXPECT_EQ(alice->command("SIZE /system/security.uhs.zip"), "213             6");
    // A user without a remote password is logged in by USER alone.
    auto open = client();
    open->reply();
    EXPECT_EQ(open->command("USER open"), "230 User logged in");
}

TEST_F(FtpServerTest, AFifthClientAndAnyClientInLockdownAreTurnedAway) {
    std::vector<std::unique_ptr<ftptest::Client>> four;
    // Reading the greeting before the next client connects makes sure that the server has taken
    // this one as a session, so the fifth client really meets four of them.
    for (int i = 0; i < 4; ++i) {
        four.push_back(client());
        EXPECT_EQ(four.back()->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    }
    auto fifth = client();
    EXPECT_EQ(fifth->reply(), "421 Session limit reached, closing control connection");
    // An empty reply stands for a closed connection: the client is told the reason first and then
    // dropped.
    EXPECT_EQ(fifth->reply(), "");
    EXPECT_EQ(four[0]->command("QUIT"), "221 Bye...see you later");
    // The slot is free once the server has closed the connection, not at its goodbye.
    EXPECT_EQ(four[0]->reply(), "");
    // The client that quit is taken off the list, which leaves three sessions, and the new one
    // becomes the fourth again.
    four.erase(four.begin());
    auto again = client();
    EXPECT_EQ(again->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    // Lockdown and a full server give the same 421 text, so the other clients are let go before
    // the lockdown is set; otherwise the reply could not tell the two apart.
    again.reset();
    four.clear();

    // The table is handed over by its address, so it is static and stays valid after the test body
    // has ended. The hooks not named here keep their defaults.
    static const UserTableHooks locked{.in_lockdown = [](void*) { return true; }};
    security_ports::set_user_table(&locked);
    auto late = client();
    EXPECT_EQ(late->reply(), "421 Session limit reached, closing control connection");
}

TEST_F(FtpServerTest, AnIdleSessionIsClosedWhenTheNextClientComesAfterTwoHundredSeconds) {
    auto idle = client();
    idle->reply();
    EXPECT_EQ(idle->login("alice", "pa"), "230 User logged in");
    // The advance moves the session's idle time to 150 s, below the limit of 200 s, so the client
    // that connects next must not cause it to be closed.
    ASSERT_TRUE(kernel::clockAdvance(150 * kSecond));
    auto early = client();
    EXPECT_EQ(early->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    EXPECT_EQ(idle->command("NOOP"), "200 NOOP -- did nothing as requested...hah!");  // not swept at 150 s
    // The second advance is longer than 200 s by itself, so the session is over the limit even
    // when its idle time is counted from the NOOP just above.
    ASSERT_TRUE(kernel::clockAdvance(201 * kSecond));
    // The sweep comes with a new connection, so this client has to connect before the idle one can
    // find its timeout message.
    auto next = client();
    EXPECT_EQ(next->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    // The idle client has sent nothing since its NOOP; the server sends this line unasked, before
    // it closes the connection.
    const std::string swept = idle->reply();
    // The first 13 characters end at the bracket. The number of seconds that follows is left
    // unchecked, as only the wording on either side of it is fixed.
    EXPECT_EQ(swept.substr(0, 13), "421 Timeout (") << swept;
    EXPECT_NE(swept.find("seconds): closing connection."), std::string::npos) << swept;
    EXPECT_EQ(idle->reply(), "");
}

TEST_F(FtpServerTest, StalledClientsDoNotHoldUpTheNextClient) {
    // 4 << 20 is 4 MiB, meant to be far more than the socket buffers on both sides hold, so the
    // server cannot finish sending while the client reads nothing.
    writeFile("system", "big.bin", std::string(4 << 20, 'b'));
    // One never connects to its passive port; one takes the file and stops reading.
    auto absent = client();
    absent->reply();
    absent->login("alice", "pa");
    ASSERT_EQ(absent->command("PASV").substr(0, 4), "227 ");
    // The reply is not read here, because it comes only once the server gives up waiting for the
    // data connection, after the clock is advanced below.
    absent->send("LIST /system");
    auto stuck = client();
    stuck->reply();
    stuck->login("alice", "pa");
    const int data = stuck->passiveData();
    ASSERT_GE(data, 0);
    // A small receive buffer fills early, so the server's sending stalls soon after the transfer
    // has opened.
    const int small = 4096;
    setsockopt(data, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stuck->send("RETR /system/big.bin");
    EXPECT_EQ(stuck->reply(), "150 Opening BINARY mode data connection");

    // The test itself moves the clock on only after these replies, so the new client is served
    // while both stalled transfers are still pending and not because they have timed out.
    auto next = client();
    EXPECT_EQ(next->reply(), "220 Q5810QV FTP server (VxWorks 6.9) ready.");
    EXPECT_EQ(next->login("bob", "pb"), "230 User logged in");
    EXPECT_EQ(next->command("PWD"), "257 Current directory is \"/history\"");

    // 61 s is past the wait for a client to connect to its passive port. The one LIST then gets
    // two replies, 425 for the connection that never came and 426 for the transfer, and both must
    // be read.
    ASSERT_TRUE(kernel::clockAdvance(61 * kSecond));
    EXPECT_EQ(absent->reply(), "425 Can't open data connection");
    EXPECT_EQ(absent->reply(), "426 Data connection error");
    // The transfer that had opened is given longer than the missing connection: this further 201 s
    // makes the server give up on a client that takes no data.
    ASSERT_TRUE(kernel::clockAdvance(201 * kSecond));
    EXPECT_EQ(stuck->reply(), "426 Data connection error");
    close(data);
    // Only the transfer has failed; the control connection is still open and answers commands as
    // before.
    EXPECT_EQ(stuck->command("NOOP"), "200 NOOP -- did nothing as requested...hah!");
}

TEST_F(FtpServerTest, RetrServesAHistoryFileFromItsDirectoryAndListsHistoryFlat) {
    // Each directory carries the number of its files rounded down to a multiple of hex 20. 3F is
    // 63, which rounds down to 32, hex 20, and 41 is 65, which rounds down to 64, hex 40. So 3F is
    // the last number that belongs in the first directory, and 41 lies in the next.
    const std::string dirA = "A1B2C33004000020", dirB = "A1B2C33004000040";
    std::filesystem::create_directories(dir_.path() / "history" / dirA);
    std::filesystem::create_directories(dir_.path() / "history" / dirB);
    std::string bytes;
    // As 7 is odd, i * 7 runs through all 256 byte values before it repeats. CR, LF and zero are
    // among them, so a transfer that treated the file as text or stopped at a zero would show up.
    for (int i = 0; i < 30000; ++i) bytes.push_back(static_cast<char>(i * 7));
    writeFile("history", dirA + "/A1B2C3300400003F.uhh", bytes);
    writeFile("history", dirB + "/A1B2C33004000041.uhh", "x");
    auto c = client();
    c->reply();
    c->login("bob", "pb");
    int data = c->passiveData();
    // The name is given without its directory. The session starts in /history, and the server has
    // to find the subdirectory from the file name alone.
    c->send("RETR A1B2C3300400003F.uhh");
    EXPECT_EQ(c->reply(), "150 Opening BINARY mode data connection");
    // The data is read to its end before the closing reply, since 226 is sent once the whole file
    // has gone out.
    EXPECT_EQ(c->readAll(data), bytes);
    EXPECT_EQ(c->reply(), "226 Transfer complete");
    data = c->passiveData();
    // The pattern names /history itself, yet it must match files from both subdirectories.
    c->send("NLST /history/*.uhh");
    EXPECT_EQ(c->reply(), "150 Opening BINARY mode data connection");
    const std::string names = c->readAll(data);
    EXPECT_EQ(c->reply(), "226 Transfer complete");
    EXPECT_NE(names.find("A1B2C3300400003F.uhh\r\n"), std::string::npos) << names;
    EXPECT_NE(names.find("A1B2C33004000041.uhh\r\n"), std::string::npos) << names;
    EXPECT_EQ(names.find(dirA), std::string::npos) << names;  // the directories stay hidden
    data = c->passiveData();
    // The names are looked for with a space before and CR LF after, as the last item of a line, so
    // "system" inside another name does not count. The folder refused to CWD and RETR must not
    // appear in the root listing either.
    c->send("LIST /");
    EXPECT_EQ(c->reply(), "150 Opening BINARY mode data connection");
    const std::string root = c->readAll(data);
    EXPECT_EQ(c->reply(), "226 Transfer complete");
    EXPECT_NE(root.find(" history\r\n"), std::string::npos) << root;
    EXPECT_NE(root.find(" system\r\n"), std::string::npos) << root;
    EXPECT_NE(root.find(" usb\r\n"), std::string::npos) << root;
    EXPECT_EQ(root.find("startup"), std::string::npos) << root;
}

// Binary RETR in paced blocks: every byte, whatever the file's length against the block, and the
// end of a file no block reaches; a folder is no file to send.
TEST_F(FtpServerTest, BinaryRetrSendsEveryByteOfTheFile) {
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    // The lengths go round the block of 10240 bytes: none, one byte, exactly one block, and 5 *
    // 10240 + 17 = 51217 bytes, which is five whole blocks and a tail of 17.
    const Case cases[] = {{"empty.bin", 0}, {"one.bin", 1}, {"block.bin", 10240}, {"blocks.bin", 5 * 10240 + 17}};
    std::filesystem::create_directories(dir_.path() / "system" / "folder");
    auto c = client();
    c->reply();
    c->login("alice", "pa");
    for (const Case& k : cases) {
        std::string bytes;
        // i * 13 alone repeats every 256 bytes, and 10240 is 40 * 256, so every block would look
        // the same. Adding i / 251 shifts the pattern: byte 0 is 0 and byte 10240 is 40, so a
        // block sent twice, left out or out of order is noticed.
        for (std::size_t i = 0; i < k.bytes; ++i) bytes.push_back(static_cast<char>(i * 13 + i / 251));
        writeFile("system", k.name, bytes);
        // A transfer uses up its data connection, so each file gets a new one, opened before RETR
        // is sent.
        const int data = c->passiveData();
        c->send(std::string("RETR /system/") + k.name);
        EXPECT_EQ(c->reply(), "150 Opening BINARY mode data connection") << k.name;
        EXPECT_EQ(c->readAll(data), bytes) << k.name;
        EXPECT_EQ(c->reply(), "226 Transfer complete") << k.name;
    }
    // A client that resets the data connection mid-file: the transfer ends as failed.
    writeFile("system", "long.bin", std::string(40 * 10240, 'L'));
    int data = c->passiveData();
    c->send("RETR /system/long.bin");
    EXPECT_EQ(c->reply(), "150 Opening BINARY mode data connection");
    char first = 0;
    // Taking one byte proves that data is flowing, so the reset falls inside the transfer and not
    // before it.
    EXPECT_EQ(::recv(data, &first, 1, 0), 1);
    // Lingering switched on with a time of zero makes close() reset the connection instead of
    // ending it in the normal way, so the server sees an error while it is sending.
    const linger reset{1, 0};
    setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(data);
    EXPECT_EQ(c->reply(), "426 Data connection error");

    data = c->passiveData();
    c->send("RETR /system/folder");
    const std::string opened = c->reply();
    // Two courses are accepted: the folder is refused at once with a 550, or the transfer opens
    // and ends with 551 because the folder cannot be read. In the first case the data connection
    // was never used and is closed here.
    if (opened.rfind("150 ", 0) == 0) {
        c->readAll(data);
        EXPECT_EQ(c->reply(), "551 Error in input file");
    } else {
        close(data);
        EXPECT_EQ(opened.substr(0, 4), "550 ") << opened;
    }
}

TEST_F(FtpServerTest, StorReplacesAFileOnlyWhenTheUploadIsWhole) {
    writeFile("system", "c.cfg", "old contents");
    auto c = client();
    c->reply();
    c->login("alice", "pa");
    // Cut off mid-upload: the old file stays.
    int data = c->passiveData();
    c->send("STOR /system/c.cfg");
    EXPECT_EQ(c->reply(), "150 Opening BINARY mode data connection");
    ::send(data, "partial", 7, MSG_NOSIGNAL);
    // In stream mode the normal close of the data connection marks the end of the file, so an
    // upload cut short by a plain close would look whole. The reset is what tells the server that
    // it is not.
    const linger reset{1, 0};
    setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(data);
    EXPECT_EQ(c->reply(), "426 Data connection error");
    EXPECT_EQ(readFile("system", "c.cfg"), "old contents");
    EXPECT_EQ(ftpdUSBStatus(), 0);
    // ASCII: CR LF becomes LF, a lone CR stays.
    EXPECT_EQ(c->command("TYPE A"), "200 Type set to A, ASCII mode");
    // The 8 bytes sent below are "a", CR LF, "b", CR, "c", CR LF. Each CR LF pair loses its CR, so
    // 6 bytes are stored, and the CR between "b" and "c" stays because no LF follows it.
    data = c->passiveData();
    c->send("STOR /system/c.cfg");
    EXPECT_EQ(c->reply(), "150 Opening ASCII mode data connection");
    ::send(data, "a\r\nb\rc\r\n", 8, MSG_NOSIGNAL);
    // A plain close this time, without the reset: it ends the upload as complete, and the server
    // answers 226.
    close(data);
    EXPECT_EQ(c->reply(), "226 Transfer complete");
    EXPECT_EQ(readFile("system", "c.cfg"), "a\nb\rc\n");
    // And back out with LF as CR LF.
    data = c->passiveData();
    c->send("RETR /system/c.cfg");
    EXPECT_EQ(c->reply(), "150 Opening ASCII mode data connection");
    // Sending turns each LF back into CR LF, so the client gets the same 8 bytes that it uploaded.
    EXPECT_EQ(c->readAll(data), "a\r\nb\rc\r\n");
    EXPECT_EQ(c->reply(), "226 Transfer complete");
}

// An upload the drive has no room for: 452 (insufficient storage), the old file whole and nothing
// of the upload left behind; an upload that fits still goes through after it.
TEST_F(FtpServerTest, AnUploadOnAFullDriveAnswers452AndLeavesNothing) {
    // The last argument limits the folder to 16 KiB. The host folder usb0 is what the server shows
    // as /usb, so files are prepared under one name and uploaded under the other.
    ASSERT_EQ(ios::iosMountFolder("/usb0", (dir_.path() / "usb0").string(), 16 * 1024), 0);
    writeFile("usb0", "kept.cfg", "old contents");
    auto c = client();
    c->reply();
    c->login("alice", "pa");
    // Both types are tried in one session, so the second round also shows that the first failure
    // left nothing behind to disturb it.
    for (const char* type : {"TYPE I", "TYPE A"}) {
        c->command(type);
        const int data = c->passiveData();
        c->send("STOR /usb/kept.cfg");
        EXPECT_EQ(c->reply().substr(0, 4), "150 ") << type;
        // 64 KiB is four times the room on the drive, and without CR or LF in it the size is the
        // same in both types. MSG_NOSIGNAL makes a send to a connection the server has already
        // closed return an error instead of ending the test program with SIGPIPE.
        const std::string big(64 * 1024, 'x');
        ::send(data, big.data(), big.size(), MSG_NOSIGNAL);
        close(data);
        EXPECT_EQ(c->reply(), "452 Insufficient storage space") << type;
        EXPECT_EQ(readFile("usb0", "kept.cfg"), "old contents") << type;
        std::vector<std::string> names;
        // The whole folder is listed rather than one temporary name looked up, so a leftover under
        // whatever name is found.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "usb0"))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"kept.cfg"}) << type;
    }
    // The session is still in ASCII type from the last round. The 3 bytes fit beside the old 12,
    // and they replace the old file only if the failed uploads have given their room back.
    const int data = c->passiveData();
    c->send("STOR /usb/kept.cfg");
    EXPECT_EQ(c->reply().substr(0, 4), "150 ");
    ::send(data, "new", 3, MSG_NOSIGNAL);
    close(data);
    EXPECT_EQ(c->reply(), "226 Transfer complete");
    EXPECT_EQ(readFile("usb0", "kept.cfg"), "new");
}

}  // namespace
