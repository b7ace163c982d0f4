// The mail client against a real SMTP server (aiosmtpd on a free loopback port): one mail with a
// refused recipient arrives with its envelope and its text byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "blockgen/email.h"
#include "blockgen/network.h"
#include "child_process.h"
#include "email/email.h"
#include "kernel/kernel.h"
#include "model/instances.h"
#include "send_without_time.h"
#include "strings/unicode.h"
#include "testsupport/build_paths.h"
#include "testsupport/group_queues.h"
#include "testsupport/kernel_task.h"

namespace {

// Turns the server's hex dump back into raw bytes, two digits at a time, so "4d49" becomes "MI".
// An unpaired last digit is dropped, and std::stoi throws when a pair does not start with a hex
// digit.
std::string from_hex(const std::string& hex) {
    std::string out;
    // Adding 1 to k, rather than taking 1 from the unsigned size, keeps an empty string from
    // wrapping to a huge bound.
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return out;
}

TEST(SmtpPeer, AiosmtpdReceivesTheMailByteForByte) {
    testsupport::GroupQueues groups;
    apptest::ChildProcess server("/usr/bin/python3", {"-B", SMTP_SERVER_SCRIPT, "60"});
    ASSERT_TRUE(server.started());
    // The port is known only once the server announces it, so this line has to be read before the
    // settings can be filled; substr(5) below skips "port ".
    const std::string portLine = server.readLine();
    ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;

    const BlockKey net = make_block_key(network_CLASS_ID, 0);
    // The block's own address is set first because the mail uses it twice: as the HELO name and as
    // the display name in From.
    auto* network = reinterpret_cast<network_nv_t*>(exe_get_nv_data(net));
    unicode_fromAscii(network->ip_address, "10.1.2.3");
    network->ip_type = 0;
    u8 settings[kEmailSettingsBytes] = {};
    auto* s = reinterpret_cast<email_nv_t*>(settings);
    unicode_fromAscii(s->host_name, "127.0.0.1");
    // Every port up to 65535 is exact in a float32, so the conversion loses nothing.
    s->port = static_cast<f32>(std::stoi(portLine.substr(5)));
    unicode_fromAscii(s->errors_to, "unit@plant.example");
    unicode_fromAscii(s->recipient, "one@plant.example");
    // Offsets 61 and 122 count elements of recipient: the three addresses start 61 apart.
    unicode_fromAscii(s->recipient + 61, "refused@plant.example");
    unicode_fromAscii(s->recipient + 122, "three@plant.example");
    unicode_fromAscii(s->subject, "Tank high");
    // The leading dot makes the client double it on the wire; the server takes the extra one off,
    // so the text must arrive with a single dot.
    unicode_fromAscii(s->text, ".Level above 90%");
    // A fixed seed makes the Message-ID below repeatable.
    email_seed_message_id(7);

    // One refused recipient does not fail the send: the result is still 0.
    EXPECT_EQ(testsupport::sendEmailWithoutTime(settings), 0);

    std::istringstream mail(server.readUntil("mail "));
    // Words before the "mail" marker are skipped. If the stream ends first, the fields stay empty
    // and the expectations below fail.
    std::string word, helo, from, to, content;
    while (mail >> word && word != "mail") {
    }
    mail >> helo >> from >> to >> content;
    EXPECT_EQ(helo, "10.1.2.3");
    EXPECT_EQ(from, "unit@plant.example");
    EXPECT_EQ(to, "one@plant.example,three@plant.example");
    EXPECT_EQ(from_hex(content),
              "MIME-Version: 1.0\r\n"
              "From: \"10.1.2.3 \"<unit@plant.example>\r\n"
              "To: one@plant.example\r\n"
              "Cc: three@plant.example\r\n"
              "Subject: Tank high\r\n"
              "Date: Thu, 1 Jan 1970 00:00:00 GMT\r\n"
              "Message-ID: <337897.278240558-1970@.>\r\n"
              "Content-Type: text/plain; charset=ISO-8859-1\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              ".Level above 90%\r\n"
              "\r\n");
    // The refusal is logged before the success, and both come from the same send.
    std::vector<std::string> texts;
    for (const auto& r : groups.all(0)) texts.push_back(testsupport::GroupQueues::text(r));
    EXPECT_EQ(texts, (std::vector<std::string>{"Email1: Invalid recipient address", "Email1: Sent successfully"}));
    server.signal(SIGTERM);
    server.wait();
}

}  // namespace
