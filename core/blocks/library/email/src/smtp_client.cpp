// The SMTP dialogue of one queued mail. Every line leaves as 8-bit text; settings and expanded
// messages are texts any operator writes, so no CR or LF of theirs reaches the wire loose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blockgen/email.h"
#include "blockgen/network.h"
#include "blockgen/qv_group.h"
#include "email/email.h"
#include "format/dictionary.h"
#include "format/enum_text.h"
#include "kernel/kernel.h"
#include "model/instances.h"
#include "net/host_lib.h"
#include "net/socket_wait.h"
#include "queues/group_message.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

constexpr int kConnectTries = 60;         // attempts counted before the last one
constexpr int kConnectFailureWeight = 3;  // a refused connection counts as three attempts
constexpr int kSocketTries = 61;
constexpr int kReplyTries = 3;
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kMaxPending = 4096;  // a reply longer than this is refused
constexpr std::size_t kBodyPiece = 76;
constexpr std::size_t kRecipients = 10;
constexpr std::size_t kRecipientChars = 61;
constexpr u8 kDhcp = 1;
constexpr const char* kNoAddress = "0.0.0.0";

const email_nv_t* as_settings(const u8* settings) { return reinterpret_cast<const email_nv_t*>(settings); }

int seconds(int n) { return n * sysClkRateGet(); }
// 6 s and 6,000 us on the system clock, the 6 ms rounded up to a tick.
int reply_wait_ticks() { return seconds(6) + (6000 * sysClkRateGet() + 999999) / 1000000; }

std::minstd_rand& message_id_random() {
    static std::minstd_rand random(1);
    return random;
}

// The capacity counts the terminator and must be at least 1. At most capacity - 1 characters are
// copied, then the string is cut at the first zero, so the caller gets no padding.
std::string narrow(const char16be* text, std::size_t capacity) {
    std::string out(capacity, '\0');
    unicode_ncopytoAscii(out.data(), text, static_cast<u16>(capacity - 1));
    out.resize(std::strlen(out.c_str()));
    return out;
}
template <std::size_t N>
std::string narrow(const char16be (&text)[N]) {
    return narrow(text, N);
}

// A send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a broken connection into an error return instead of a SIGPIPE.
bool send_all(int socket, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_line(int socket, std::string line) {
    line += "\r\n";
    return send_all(socket, line.data(), line.size());
}

// Length of the first whole reply in text (its last line "ddd " or "ddd" with its line end), or 0.
std::size_t whole_reply(const std::string& text) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::size_t length = end - start;
        // A dash after the three digits means more lines follow. For "250-first" and "250 last",
        // each with CR LF, the scan passes the first 11 bytes and returns 21. A line too short to
        // hold a fourth character also ends the reply.
        if (length < 4 || text[start + 3] != '-') return end + 1;
    }
    return 0;
}

// How the unit names itself: the DHCP host (and domain) when the DHCP names are in use.
struct UnitName {
    bool dhcp = false;
    std::string host, domain, address;
};

UnitName unit_name() {
    UnitName u;
    const BlockKey key = make_block_key(network_CLASS_ID, 0);
    const auto* nv = reinterpret_cast<const network_nv_t*>(exe_get_nv_data(key));
    const auto* ram = reinterpret_cast<const network_ram_t*>(exe_get_RAM_data(key));
    if (nv == nullptr || ram == nullptr) return u;
    u.address = narrow(nv->ip_address);
    u.host = narrow(ram->dhcp_host_name);
    u.domain = narrow(ram->dhcp_domain);
    u.dhcp = nv->ip_type == kDhcp && nv->dns_enable != 0 && u.host != kNoAddress;
    return u;
}

std::string helo_name(const UnitName& u) {
    if (!u.dhcp) return u.address;
    return u.domain != kNoAddress ? u.host + "." + u.domain : u.host;
}

std::string from_line(const UnitName& u, const std::string& errorsTo) {
    if (u.dhcp) return "From: " + u.host + (u.domain != kNoAddress ? "@" + u.domain : std::string());
    return "From: \"" + u.address + " \"<" + errorsTo + ">";
}

// The Date and Message-ID lines, at the current UTC time.
std::vector<std::string> date_lines() {
    f64 utc = 0;
    ticks_to_utc(&utc, get_ticks());
    BrokenDownTime t{};
    // The UTC value is in milliseconds while the calendar works in seconds.
    calendar::seconds_to_time(t, calendar::epoch_seconds_from_utc(utc / 1000.0));
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[64];
    // The remainders keep both table indexes in range whatever the conversion returns.
    std::snprintf(date, sizeof date, "Date: %s, %d %s %d %02d:%02d:%02d GMT", kDays[t.weekday % 7], t.day,
                  kMonths[t.month % 12], t.year, t.hour, t.minute, t.second);
    // The random part stays below 1,000,000,000, so adding the small time fields still fits a
    // 32-bit long.
    const long first = static_cast<long>(message_id_random()() % 1000000000u) + t.second + t.minute;
    const long second = static_cast<long>(message_id_random()() % 1000000000u) + t.second + t.hour;
    char id[96];
    std::snprintf(id, sizeof id, "Message-ID: <%ld.%ld-%d@%s.%s>", first, second, t.year, "", "");
    return {date, id};
}

// The port as a whole number; 0 for NaN or a value outside 1..65535 once truncated.
u16 port_of(f32 value) {
    if (std::isnan(value)) return 0;
    // Truncating before the range test makes 25.9 port 25, while 0.5 becomes 0 and is refused.
    const f32 whole = std::trunc(value);
    return whole >= 1.0f && whole <= 65535.0f ? static_cast<u16>(whole) : 0;
}

// Common exit for a dialogue that ends early: announces, closes and gives the -1 that send_email
// returns. It also works before a socket is open, since closeSocket skips 0.
int fail(SmtpConnection& c, u8 result, u8 instance) {
    sendEmailGroupMessage(result, instance);
    closeSocket(&c.socket);
    return -1;
}

}  // namespace

void email_seed_message_id(u32 seed) { message_id_random().seed(seed); }

void sendEmailGroupMessage(u8 result, u8 instance) {
    char number[8];
    // Instances are shown counting from 1, so instance 0 appears as "1: ".
    std::snprintf(number, sizeof number, "%u: ", static_cast<unsigned>(instance) + 1);
    char16be text[kGroupMessageMaxText + 1] = {};
    unicode_concatFromUnicode(text, std::size(text), PA_Get_Class_Name(email_CLASS_ID), 0);
    unicode_concatFromAscii(text, std::size(text), number, 0);
    const char16be* outcome = PA_Get_Class_Enum_String(email_CLASS_ID, 0, result);
    // A result without an enumeration text still sends the block name and number.
    if (outcome != nullptr) unicode_concatFromUnicode(text, std::size(text), outcome, 0);
    for (u8 g = 0; g < qv_group_MAX_INSTANCES; ++g) send_message_to_group_q(g, text);
}

void closeSocket(int* socket) {
    // 0 marks "no socket" here, so resetting to it makes a second call do nothing.
    if (*socket > 0) ::close(*socket);
    *socket = 0;
}

// The caller's socket is written only on success; the failure paths after creation close their own
// descriptor first.
int openSocket(const u8* settings, int* socket) {
    const email_nv_t* s = as_settings(settings);
    const u16 port = port_of(s->port);
    if (port == 0) return EMAIL_NO_CONNECTION;
    int fd = -1;
    // Up to 61 tries with a second between them, so a shortage of sockets can hold the task for
    // about a minute before it is reported.
    for (int tries = 0; (fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0; taskDelay(seconds(1))) {
        if (++tries >= kSocketTries) return EMAIL_NO_SOCKET;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without Nagle's delay, the short command lines leave at once rather than waiting for earlier
    // data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const std::string host = narrow(s->host_name);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(host.c_str());
    // Text that is no dotted address is looked up as a host name. The lookup result is stored
    // unconverted, so it has to be in network byte order like that of inet_addr.
    if (to.sin_addr.s_addr == INADDR_NONE) {
        const int resolved = hostGetByName(host.c_str());
        if (resolved == ERROR) {
            ::close(fd);
            return EMAIL_HOST_NOT_FOUND;
        }
        to.sin_addr.s_addr = static_cast<in_addr_t>(resolved);
    }
    const timeval fiveSeconds{5, 0};
    if (connectWithTimeout(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, &fiveSeconds) != 0) {
        ::close(fd);
        return EMAIL_NO_CONNECTION;
    }
    *socket = fd;
    return 0;
}

// Only waits that time out use up a try, so a reply may arrive in many fragments. A silent server
// is given up after three waits of about 6 s each.
int getResponse(const char* expected, SmtpConnection& c) {
    for (int tries = 0; tries < kReplyTries;) {
        const std::size_t length = whole_reply(c.pending);
        if (length > 0) {
            // The server speaks only when asked, so bytes after the reply answer nothing of ours.
            const bool match = std::strncmp(c.pending.c_str(), expected, 3) == 0;
            c.pending.clear();
            return match ? 0 : -1;
        }
        // Tested only while no whole reply is present. As one read adds at most 512 bytes, the
        // buffer cannot grow past 4,608.
        if (c.pending.size() > kMaxPending) return -1;
        if (net::waitForSocket(c.socket, POLLIN, reply_wait_ticks()) != net::SocketReady::Ready) {
            ++tries;
            continue;
        }
        char chunk[kReadChunk];
        const ssize_t n = ::recv(c.socket, chunk, sizeof chunk, 0);
        if (n <= 0) return -1;  // closed or failed: no later try can succeed
        c.pending.append(chunk, static_cast<std::size_t>(n));
    }
    return -1;
}

int writeLine(const char* line, const char* expected, SmtpConnection& c) {
    std::string text(line);
    for (char& ch : text) {
        // A CR or LF inside an address or subject would otherwise end the line and start a new
        // command or header. The unsigned comparison keeps accented 8-bit characters, which are
        // negative where char is signed.
        if (static_cast<unsigned char>(ch) < 32) ch = '-';
    }
    if (!send_line(c.socket, text)) return -1;
    // Lines inside the mail data get no reply, so they pass null; waiting there would only run
    // into the timeout.
    return expected == nullptr ? 0 : getResponse(expected, c);
}

int sendMessageBody(const char* text, SmtpConnection& c) {
    const std::string body(text);
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos) end = body.size();
        // The first test lets an empty line through once, so blank lines survive. A line of 160
        // characters goes as 76, 76 and 8; one of exactly 76 stays a single piece.
        for (std::size_t at = start; at == start || at < end; at += kBodyPiece) {
            std::string piece = body.substr(at, std::min(kBodyPiece, end - at));
            // Each piece becomes a line of its own on the wire, so the dot is doubled per piece; a
            // lone "." would end the mail early.
            if (!piece.empty() && piece[0] == '.') piece.insert(0, 1, '.');
            if (!send_line(c.socket, piece)) return -1;
        }
        start = end;
        // CR LF is taken as one break, but LF CR as two. A break at the very end of the text adds
        // no empty line.
        if (start < body.size() && body[start] == '\r') ++start;
        if (start < body.size() && body[start] == '\n') ++start;
    }
    return 0;
}

// Runs the whole dialogue in the calling task and blocks it through every wait. The order of
// commands is fixed by SMTP, and each step needs the expected reply to the one before.
int send_email(const u8* settings, const char16be* attached, u8 instance) {
    const email_nv_t* s = as_settings(settings);
    SmtpConnection c;
    // Settled before the loop, because openSocket would report an unusable port as a failed
    // connection and it would be retried for nothing.
    if (port_of(s->port) == 0) return fail(c, EMAIL_NO_CONNECTION, instance);
    for (int attempts = 0;;) {
        const int result = openSocket(settings, &c.socket);
        if (result == 0) break;
        if (attempts >= kConnectTries) {
            sendEmailGroupMessage(static_cast<u8>(result), instance);
            taskDelay(seconds(1));
            return -1;
        }
        // Failed connections add 3, so the 21st in a row gives up; other failures add 1 and give
        // up on the 61st. Only the last result is announced.
        attempts += result == EMAIL_NO_CONNECTION ? kConnectFailureWeight : 1;
        taskDelay(seconds(1));
    }
    // The server speaks first, so its greeting must be read before HELO or it would be taken for
    // the answer to it.
    if (getResponse("220", c) != 0) return fail(c, EMAIL_NO_CONNECTION, instance);
    const UnitName unit = unit_name();
    if (writeLine(("HELO " + helo_name(unit)).c_str(), "250", c) != 0) return fail(c, EMAIL_HELO_REJECTED, instance);
    const std::string errorsTo = narrow(s->errors_to);
    if (writeLine(("MAIL FROM: <" + errorsTo + ">").c_str(), "250", c) != 0) {
        return fail(c, EMAIL_BAD_ERRORS_TO, instance);
    }
    std::vector<std::string> accepted;
    bool refusalAnnounced = false;
    // Empty slots are skipped and a refused address does not stop the others. However many are
    // refused, the mail announces it once.
    for (std::size_t k = 0; k < kRecipients; ++k) {
        const std::string to = narrow(s->recipient + k * kRecipientChars, kRecipientChars);
        if (to.empty()) continue;
        if (writeLine(("RCPT TO: <" + to + ">").c_str(), "250", c) == 0) {
            accepted.push_back(to);
        } else if (!refusalAnnounced) {
            sendEmailGroupMessage(EMAIL_BAD_RECIPIENT, instance);
            refusalAnnounced = true;
        }
    }
    if (accepted.empty()) return fail(c, EMAIL_NO_RECIPIENTS, instance);
    if (writeLine("DATA", "354", c) != 0) return fail(c, EMAIL_DATA_REJECTED, instance);
    // Only accepted addresses are named. If the first slot is refused and the second and fifth are
    // accepted, the second becomes To and the fifth Cc.
    std::vector<std::string> header{"MIME-Version: 1.0", from_line(unit, errorsTo), "To: " + accepted[0]};
    for (std::size_t k = 1; k < accepted.size(); ++k) header.push_back("Cc: " + accepted[k]);
    header.push_back("Subject: " + narrow(s->subject));
    for (std::string& line : date_lines()) header.push_back(std::move(line));
    // The final empty string is the blank line that separates header from body, so it has to stay
    // last.
    header.insert(header.end(),
                  {"Content-Type: text/plain; charset=ISO-8859-1", "Content-Transfer-Encoding: 8bit", ""});
    for (const std::string& line : header) {
        if (writeLine(line.c_str(), nullptr, c) != 0) return fail(c, EMAIL_MAIL_REJECTED, instance);
    }
    // The extra empty line sets the attached text apart from the mail's own text.
    if (sendMessageBody(narrow(s->text).c_str(), c) != 0 || writeLine("", nullptr, c) != 0) {
        return fail(c, EMAIL_MAIL_REJECTED, instance);
    }
    if (attached != nullptr) {
        if (sendMessageBody(narrow(attached, kEmailAttachedBytes / 2).c_str(), c) != 0 ||
            writeLine("", nullptr, c) != 0) {
            return fail(c, EMAIL_MAIL_REJECTED, instance);
        }
    }
    // Sent through writeLine, which does not double dots, so this one ends the data. The server's
    // 250 here is what makes the mail accepted.
    if (writeLine(".", "250", c) != 0) return fail(c, EMAIL_MAIL_REJECTED, instance);
    sendEmailGroupMessage(EMAIL_SENT, instance);
    // The mail is already accepted and announced, so neither a failed write nor the answer to QUIT
    // matters.
    writeLine("QUIT", nullptr, c);
    closeSocket(&c.socket);
    return 0;
}
