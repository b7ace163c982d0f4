#pragma once
// The e-mail block's queue and the mail task's SMTP client. The block never waits on the network:
// a Trigger writes one queue message to "/pipe/email" and the task EMAIL holds the dialogues, one
// mail at a time, in the order of the triggers.
#include <cstddef>
#include <string>

#include "base/be.h"
#include "base/types.h"

// One queue message: the instance's non-volatile record, the attached text (expanded custom message,
// 16-bit units with terminator) and the instance number.
inline constexpr std::size_t kEmailSettingsBytes = 1956;
inline constexpr std::size_t kEmailAttachedOffset = kEmailSettingsBytes;
inline constexpr std::size_t kEmailAttachedBytes = 202;
inline constexpr std::size_t kEmailInstanceOffset = kEmailAttachedOffset + kEmailAttachedBytes;
inline constexpr std::size_t kEmailMessageBytes = kEmailInstanceOffset + 1;
inline constexpr const char* kEmailPipe = "/pipe/email";

// Outcomes, the class enumeration 0 the announcements show.
enum EmailResult : u8 {
    EMAIL_SENT = 0,
    EMAIL_NO_SOCKET = 1,
    EMAIL_HOST_NOT_FOUND = 2,
    EMAIL_NO_CONNECTION = 3,
    EMAIL_BAD_RECIPIENT = 4,
    EMAIL_HELO_REJECTED = 5,
    EMAIL_BAD_ERRORS_TO = 6,
    EMAIL_NO_RECIPIENTS = 7,
    EMAIL_DATA_REJECTED = 8,
    EMAIL_MAIL_REJECTED = 9,
};

// Sets Max Number of Messages and clears Email Send Flag; the first call since power-up also
// creates the pipe and spawns EMAIL.
void email_start_queue_task(u8* ram, u8* nv);
// Body of EMAIL: takes queue messages until the pipe ends.
void monitor_email_queue();
// Ends the task and removes the pipe, as a power-down does (tests and board teardown).
void email_stop_queue_task();

// One SMTP connection: the socket and the bytes received after the last whole reply.
struct SmtpConnection {
    int socket = 0;
    std::string pending;
};

// One SMTP dialogue with the settings of a queue message (its first kEmailSettingsBytes bytes);
// attached may be null. 0 when the mail was accepted, -1 otherwise; each outcome is announced.
int send_email(const u8* settings, const char16be* attached, u8 instance);
// 0 connected, or an EmailResult 1..3.
int openSocket(const u8* settings, int* socket);
void closeSocket(int* socket);
// Sends the line and CR LF (characters below 32 go as '-'); with an expected code then waits for
// the reply. 0, or -1 on a failed write or another reply.
int writeLine(const char* line, const char* expected, SmtpConnection& connection);
// 0 when the next whole reply begins with the expected code, else -1.
int getResponse(const char* expected, SmtpConnection& connection);
// Sends the text as body lines: CR, LF and CR LF break lines, each line goes in pieces of at most
// 76 bytes, dot-stuffed. 0, or -1 on a failed write.
int sendMessageBody(const char* text, SmtpConnection& connection);
// Announces the outcome in every recording group's message log.
void sendEmailGroupMessage(u8 result, u8 instance);

// Seeds the pseudo-random numbers of the Message-ID (tests pin them).
void email_seed_message_id(u32 seed);
