// A session's task: the greeting, the command loop and every command.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "access/login_throttle.h"
#include "ftp/ftp_listing.h"
#include "ftp/ftp_paths.h"
#include "ftp_internal.h"
#include "ios/ios.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"
#include "usertable/user_table.h"

namespace ftp {
namespace {

constexpr std::size_t kUserNameMax = 80;
constexpr std::size_t kDirectoryMax = 1024;
constexpr const char* kHelpText =
    "HELP\tUSER\tPASS\tQUIT\tLIST\tNLST\nRETR\tSTOR\tCWD\tTYPE\tPORT\tPWD\nSTRU\tMODE\tALLO\tACCT\tPASV\tNOOP\n"
    "DELE\tRNFR\tRNTO\tMKD\tRMD\tMDTM\nSIZE\tSYST\tXCWD\tXPWD\tXMKD\tXRMD\n";
constexpr const char* kDenied = "Guest access denied.";

// A password from a peer on the network waits its address's turn after failures, in this
// session's task alone; a stop of the server ends the wait. Answers the login routine's verdict,
// or -1 unchecked (too many attempts of the address under way, or stopping).
int slowedLogin(Session& s, const std::string& password) {
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s.peer.sin_addr, peer, sizeof peer);
    const login_throttle::Turn turn = login_throttle::admit(peer);
    if (!turn.admitted) return -1;
    // Socket -1 makes this a pure wait that a wake cuts short, so TimedOut is the outcome that
    // lets the login go on. An admitted turn is handed back through finish on this path too.
    if (turn.wait_ticks > 0 && s.wait.wait(-1, 0, static_cast<int>(turn.wait_ticks)) != net::SocketReady::TimedOut) {
        login_throttle::finish(peer, false);
        return -1;
    }
    const int verdict = server().login(s.user.c_str(), password.c_str());
    login_throttle::finish(peer, verdict == 0);
    return verdict;
}

bool fullConfiguration(const Session& s) {
    // Index 0 stands for no such user and has no rights here. The lookup is repeated at each call,
    // so a changed permission counts from the next command.
    const u16 user = getUserIndex(s.user.c_str());
    return user != 0 && userGetPermission(user, ENUM_FullConfiguration) != 0;
}

// The argument's client and real paths when the session may use them that way; otherwise the
// refusal has been answered.
bool locate(Session& s, const std::string& argument, Access access, std::string* client, std::string* real) {
    *client = resolvePath(argument, s.currentDirectory);
    const bool full = fullConfiguration(s);
    *real = mapPath(*client);
    // Both forms of the path are judged: the access rules on the client's form, served places and
    // secret files on the real one. The shared reply does not tell which test refused.
    if (!accessAllowed(*client, access, full) || !servedPath(*real) || (secretFile(*real) && !full)) {
        reply(s, 550, kDenied);
        return false;
    }
    return true;
}

// A regular file's status for RETR, SIZE and MDTM; otherwise the refusal has been answered.
bool plainFile(Session& s, const std::string& argument, std::string* real, ios::FileStat* st) {
    std::string client;
    if (!locate(s, argument, Access::Read, &client, real)) return false;
    if (ios::iosStat(real->c_str(), st) != 0) {
        reply(s, 550, format("File \"%s\" not found or permission problem", argument.c_str()));
        return false;
    }
    if (st->isDirectory) {
        reply(s, 550, format("%s: not a plain file", argument.c_str()));
        return false;
    }
    return true;
}

void list(Session& s, std::string argument, bool longForm) {
    // An argument starting with '-' is taken as ls options and dropped whole: "LIST -la" lists the
    // current directory, and so does "LIST -la /usb0".
    if (!argument.empty() && argument[0] == '-') argument.clear();
    std::string client = resolvePath(argument, s.currentDirectory);
    std::string real = client;
    if (client != "/" && !locate(s, argument, Access::Read, &client, &real)) return;
    if (!openDataConnection(s)) {
        reply(s, 426, "Data connection error");
        return;
    }
    const bool listed = listPath(client, real, longForm, system_os_clock_seconds(),
                                 [&s](const std::string& text) { return dataSend(s, text.data(), text.size()); });
    // In stream mode the closing of the data connection marks the end of the listing, so it comes
    // before the final reply.
    closeDataConnection(s);
    if (listed) {
        reply(s, 226, "Transfer complete");
    } else {
        reply(s, 550, "No files found or invalid directory or permission problem");
    }
}

void changeDirectory(Session& s, const std::string& argument) {
    std::string client = resolvePath(argument, s.currentDirectory);
    // The root is accepted without mapping or a look at the disk. Another target must pass locate,
    // exist, be a directory and have a client path of at most 1024 characters; on failure
    // currentDirectory stays as it was.
    if (client != "/") {
        std::string real;
        if (!locate(s, argument, Access::Read, &client, &real)) return;
        ios::FileStat st{};
        if (ios::iosStat(real.c_str(), &st) != 0 || !st.isDirectory || client.size() > kDirectoryMax) {
            reply(s, 501, "Directory non existent or syntax error");
            return;
        }
    }
    s.currentDirectory = client;
    reply(s, 250, format("Changed directory to \"%s\"", client.c_str()));
}

void store(Session& s, const std::string& argument) {
    if (startsWithNoCase(resolvePath(argument, s.currentDirectory), alias[3].alias)) ftpAccessToUSB.store(1);
    std::string client, real;
    if (locate(s, argument, Access::Write, &client, &real)) receiveFile(s, real, argument);
    ftpAccessToUSB.store(0);
}

void renameFrom(Session& s, const std::string& argument) {
    std::string client, real;
    if (!locate(s, argument, Access::Write, &client, &real)) return;
    ios::FileStat st{};
    if (ios::iosStat(real.c_str(), &st) != 0) {
        s.renameFrom.clear();
        reply(s, 550, format("File \"%s\" not found or permission problem", real.c_str()));
        return;
    }
    s.renameFrom = real;
    reply(s, 350, "File exists, ready for destination name.");
}

void renameTo(Session& s, const std::string& argument) {
    std::string client, real;
    if (!locate(s, argument, Access::Write, &client, &real)) return;
    // The source is taken off before the rename, so one RNFR serves one attempt; a destination
    // refused by locate returns earlier and leaves it for another RNTO. With no source the reply
    // is 550.
    const std::string from = s.renameFrom;
    s.renameFrom.clear();
    if (from.empty() || ios::iosRename(from.c_str(), real.c_str()) != 0) {
        reply(s, 550, "No files found or invalid directory or permission problem");
    } else {
        reply(s, 250, "File renamed successfully.");
    }
}

// DELE, MKD and RMD: a write of one path through op, with the command's two replies.
void alterPath(Session& s, const std::string& argument, int (*op)(const char*), int okCode, const char* okText,
               const char* failText) {
    std::string client, real;
    if (!locate(s, argument, Access::Write, &client, &real)) return;
    if (op(real.c_str()) != 0) {
        // Both texts are printf formats given the argument; one without %s, such as DELE's success
        // text, ignores it.
        reply(s, 550, format(failText, argument.c_str()));
    } else {
        reply(s, okCode, format(okText, argument.c_str()));
    }
}

void sizeOrTime(Session& s, const std::string& argument, bool size) {
    std::string real;
    ios::FileStat st{};
    if (!plainFile(s, argument, &real, &st)) return;
    if (size) {
        // Padded to 13 places: a size of 1234 goes out as nine blanks and the digits.
        reply(s, 213, format("%13lld", static_cast<long long>(st.size)));
        return;
    }
    BrokenDownTime t{};
    calendar::seconds_to_time(t, calendar::clamp_epoch_seconds(st.modified));
    // The month counts from 0: 5 March 2024 07:08:09 has month 2 and gives 20240305070809.
    reply(s, 213, format("%04d%02d%02d%02d%02d%02d", t.year, t.month + 1, t.day, t.hour, t.minute, t.second));
}

void setType(Session& s, const std::string& argument) {
    // Only the first letter counts, in either case, so "a n" means ASCII; an empty argument
    // becomes 0 and gets 504. 'L' is treated like 'I'.
    const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(argument.empty() ? 0 : argument[0])));
    if (t == 'I' || t == 'L') {
        s.flags = (s.flags & ~kTypeAscii) | kTypeBinary;
        reply(s, 200, "Type set to I, binary mode");
    } else if (t == 'A') {
        s.flags = (s.flags & ~kTypeBinary) | kTypeAscii;
        reply(s, 200, "Type set to A, ASCII mode");
    } else {
        reply(s, 504, "Parameter not accepted");
    }
}

// Serves STRU and MODE, which have one accepted value each: the first letter must match, and
// nothing in the session changes.
void oneLetter(Session& s, const std::string& argument, char letter, const char* text) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(argument.empty() ? 0 : argument[0])));
    if (c == letter) {
        reply(s, 200, text);
    } else {
        reply(s, 504, "Parameter not accepted");
    }
}

int mkdirPath(const char* path) { return ios::iosMkdir(path); }
int rmdirPath(const char* path) { return ios::iosRmdir(path); }
int unlinkPath(const char* path) { return ios::iosUnlink(path); }

// Runs one command line; false when the session ends (QUIT).
bool execute(Session& s, const std::string& word, const std::string& arg) {
    if (word == "USER") {
        // The name is cut to 80 characters, and an earlier login ends before the new name is
        // tried.
        s.user = arg.substr(0, kUserNameMax);
        s.flags &= ~kLoggedIn;
        // An empty password is tried first: a user the login routine accepts that way is in with
        // 230, others are asked for PASS.
        if (server().login(s.user.c_str(), "") == 0) {
            s.flags |= kLoggedIn;
            reply(s, 230, "User logged in");
        } else {
            reply(s, 331, "Password required");
        }
    } else if (word == "PASS") {
        // A turn that was not admitted or was cut short answers -1 and gets the same reply as a
        // wrong password.
        if (slowedLogin(s, arg) != 0) {
            s.flags &= ~kLoggedIn;
            reply(s, 530, "Login failed.");
        } else {
            s.flags |= kLoggedIn;
            reply(s, 230, "User logged in");
        }
    } else if (word == "QUIT") {
        reply(s, 221, "Bye...see you later");
        return false;
    } else if (word == "SYST") {
        reply(s, 215, "UNIX Type: L8 Version: VxWorks");
    } else if (word == "HELP") {
        reply(s, 214, true, "The following commands are recognized:");
        // The text goes out between the "214-" and "214 " lines; a failure sets ctrlFailed as
        // reply does, so sessionTask ends the session.
        if (send(s.ctrl, kHelpText, std::strlen(kHelpText), MSG_NOSIGNAL) < 0) s.ctrlFailed = true;
        reply(s, 214, "End of command list.");
    } else if ((s.flags & kLoggedIn) == 0) {
        // The branches above are open before login and those below need it, so a new command's
        // place in this chain decides who may use it. Before login an unknown word also gets 530,
        // not 500.
        reply(s, 530, "USER and PASS required");
    } else if (word == "LIST" || word == "NLST") {
        list(s, arg, word == "LIST");
    } else if (word == "RETR") {
        std::string real;
        ios::FileStat st{};
        if (plainFile(s, arg, &real, &st)) sendFile(s, real);
    } else if (word == "SIZE" || word == "MDTM") {
        sizeOrTime(s, arg, word == "SIZE");
    } else if (word == "STOR") {
        store(s, arg);
    } else if (word == "RNFR") {
        renameFrom(s, arg);
    } else if (word == "RNTO") {
        renameTo(s, arg);
    } else if (word == "DELE") {
        alterPath(s, arg, unlinkPath, 200, "File deleted successfully.", "File \"%s\" not found or permission problem");
    } else if (word == "MKD" || word == "XMKD") {
        alterPath(s, arg, mkdirPath, 200, "\"%s\" directory created", "\"%s\" directory could not be created");
    } else if (word == "RMD" || word == "XRMD") {
        alterPath(s, arg, rmdirPath, 200, "Directory %s removed", "File \"%s\" not found or permission problem");
    } else if (word == "CWD" || word == "XCWD") {
        changeDirectory(s, arg);
    } else if (word == "CDUP" || word == "XCUP") {
        changeDirectory(s, "..");
    } else if (word == "TYPE") {
        setType(s, arg);
    } else if (word == "PORT") {
        port(s, arg);
    } else if (word == "PWD" || word == "XPWD") {
        reply(s, 257, format("Current directory is \"%s\"", s.currentDirectory.c_str()));
    } else if (word == "STRU") {
        oneLetter(s, arg, 'F', "File structure set to NO RECORD");
    } else if (word == "MODE") {
        oneLetter(s, arg, 'S', "Stream mode okay");
    } else if (word == "ALLO" || word == "ACCT") {
        reply(s, 202, "Allocate and Account not required");
    } else if (word == "PASV") {
        passive(s);
    } else if (word == "NOOP") {
        reply(s, 200, "NOOP -- did nothing as requested...hah!");
    } else {
        reply(s, 500, "Command not recognized");
    }
    return true;
}

// One command line, CR dropped, ended by LF or a full buffer. False when the connection ended
// (during a stop, the part read so far is still taken).
bool readLine(Session& s, std::string* line) {
    line->clear();
    // With a buffer of 10240 a line is cut at 10239 characters, and the rest is read as the next
    // command line.
    const std::size_t max = s.buffer.size() - 1;
    while (line->size() < max) {
        char c = 0;
        // One byte at a time, so that whatever follows the LF stays in the socket for the next
        // call.
        const ssize_t n = recv(s.ctrl, &c, 1, MSG_DONTWAIT);
        if (n == 1) {
            if (c == '\n') return true;
            if (c != '\r') line->push_back(c);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The wait has no bound of its own: sweep ends an idle session and ftpdDelete a
            // stopping server, both by a shutdown and a wake.
            const net::SocketReady r = waitSocket(s.wait, s.ctrl, POLLIN, WAIT_FOREVER);
            if (r == net::SocketReady::Ready) continue;
            // After a wake without a stop, recv is tried again; if sweep has shut the socket down
            // it answers 0, and the session ends as for a lost connection.
            if (r == net::SocketReady::Woken && !server().stop.load()) continue;
        }
        // A part line returned during a stop is not run: sessionTask then sees stop and answers
        // 421.
        return server().stop.load() && !line->empty();
    }
    return true;
}

void split(const std::string& line, std::string* word, std::string* arg) {
    // "retr a b.txt" becomes RETR and "a b.txt"; without a blank the whole line is the word and
    // the argument is empty.
    const std::size_t blank = line.find(' ');
    *word = line.substr(0, blank);
    for (char& c : *word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *arg = blank == std::string::npos ? "" : line.substr(blank + 1);
}

}  // namespace

std::string format(const char* fmt, ...) {
    // Longer results are cut to 1199 characters. reply adds its text and the CR LF outside this
    // buffer, so the line end survives a cut.
    char text[1200];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

bool reply(Session& s, int code, bool continued, const std::string& text) {
    if (s.ctrlFailed) return false;
    const std::string line = format("%d%c", code, continued ? '-' : ' ') + text + "\r\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // send may take part of the line; the loop goes on from sent, and a full socket is given
        // kIdleSeconds to make room before ctrlFailed is set.
        const ssize_t n = send(s.ctrl, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR) &&
                   waitSocket(s.wait, s.ctrl, POLLOUT, secondsToTicks(kIdleSeconds)) == net::SocketReady::Ready) {
            continue;
        } else {
            s.ctrlFailed = true;
            return false;
        }
    }
    return true;
}

bool reply(Session& s, int code, const std::string& text) { return reply(s, code, false, text); }

// Owns its Session from the spawn on and ends by freeing it. The session's mutex is held while a
// command runs and free while the task waits for a line, which is how sweep tells a busy session
// from an idle one. The ways out of the loop give the mutex before freeSession deletes it.
void sessionTask(std::intptr_t arg) {
    Session* s = reinterpret_cast<Session*>(arg);
    if (server().stop.load()) {
        reply(*s, 421, "Service not available, closing control connection");
        freeSession(s);
        return;
    }
    reply(*s, 220, format("Q5810QV FTP server (VxWorks %s) ready.", runtimeVersion()));
    // Taken here because each pass of the loop begins by giving it.
    semTake(s->mutex, WAIT_FOREVER);
    std::string line, word, argument;
    for (;;) {
        taskDelay(0);
        semGive(s->mutex);
        if (s->ctrlFailed || server().stop.load()) break;
        s->touch();
        if (!readLine(*s, &line)) break;
        split(line, &word, &argument);
        semTake(s->mutex, WAIT_FOREVER);
        if (server().stop.load()) {
            reply(*s, 421, "Service not available, closing control connection");
            semGive(s->mutex);
            break;
        }
        if (!execute(*s, word, argument) || s->ctrlFailed) {
            semGive(s->mutex);
            break;
        }
    }
    freeSession(s);
}

}  // namespace ftp
