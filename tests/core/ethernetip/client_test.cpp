// The originator side on loopback, on the manual clock: the instrument's clients talk to its own
// adapter (the kit serves both ends), or to a listener of the test that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "eip_fixture.h"
#include "ethernetip/eip_client.h"
#include "model/instances.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"

namespace eipcore {
namespace {

// A port nobody uses now, on loopback.
u16 freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one; getsockname reads which, and closing
    // the socket releases it for the adapter to bind.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

template <std::size_t N>
std::string text(const char16be (&field)[N]) {
    // One byte more than the field, so the result is terminated even when the field is full.
    char out[N + 1] = {};
    unicode_ncopytoAscii(out, field, N);
    return out;
}

template <std::size_t N>
void setText(char16be (&field)[N], const char* value) {
    // Leaves the last element for the terminator.
    unicode_ncopyFromAscii(field, value, N - 1);
}

class ClientTest : public EipTest {
protected:
    void SetUp() override {
        EipTest::SetUp();
        EthernetIPConfig config = ethernetip_config();
        // The base class uses port 0, any free port, but here the client and the adapter must
        // agree on a number, so real ones are chosen before a test calls start.
        config.encap_port = freePort();
        config.io_port = freePort();
        ethernetip_set_config(config);
        nv()->rpi_ms = 125;
        nv()->output_instance = 112;
        nv()->output_size = 100;
        nv()->input_instance = 100;
        nv()->input_size = 100;
        nv()->config_instance = 128;
        setText(nv()->server_address, "127.0.0.1");
    }

    // The stack (re)started in a mode as task "EIP" does it.
    void start(u8 mode) {
        nv()->mode = mode;
        EthernetIP_execute(FBLOCK_MODE_START, nullptr, nullptr, nullptr, 0);
        EthernetIP_stack_step();
    }
    // One engine cycle: 125 ms, the engine side, then the task's two rounds.
    void cycles(int n) {
        for (int k = 0; k < n; ++k) {
            // Time moves first, so the engine side and the task see the new tick in the same
            // cycle, and long timeouts need no real waiting.
            maintain_system_ticks(1);
            EthernetIP_sever_execute(0);
            EthernetIP_stack_step();
        }
    }
};

TEST(EipExplicitCoding, EachDataTypeHasItsBytesAndReadsBack) {
    struct Case {
        u8 type;
        f32 value;
        std::vector<u8> bytes;
        f32 back;
    };
    // Each row gives the bytes low byte first and the value they read back as, which differs where
    // encoding loses something: 40000 is cut to 32767 = 0x7FFF, -1 becomes 0 in the unsigned type
    // 1, and 5 becomes 1 in type 4. -100000 is 0xFFFE7960, so its bytes are 60 79 FE FF.
    const Case cases[] = {
        {0, -2.0f, {0xFE, 0xFF}, -2.0f},
        {0, 40000.0f, {0xFF, 0x7F}, 32767.0f},  // held in range
        {1, 65535.4f, {0xFF, 0xFF}, 65535.0f},
        {1, -1.0f, {0x00, 0x00}, 0.0f},
        {2, -3.0f, {0xFD}, -3.0f},
        {3, 200.0f, {0xC8}, 200.0f},
        {4, 5.0f, {0x01}, 1.0f},
        {4, 0.0f, {0x00}, 0.0f},
        {5, -100000.0f, {0x60, 0x79, 0xFE, 0xFF}, -100000.0f},
        {6, 3000000000.0f, {0x00, 0x5E, 0xD0, 0xB2}, 3000000000.0f},
        {7, 1.5f, {0x00, 0x00, 0xC0, 0x3F}, 1.5f},
    };
    for (const Case& c : cases) {
        u8 out[4] = {};
        const u8 n = EthernetIP_encode_data(c.type, c.value, out);
        EXPECT_EQ(std::vector<u8>(out, out + n), c.bytes) << int(c.type) << " " << c.value;
        // 99 marks an output nobody has written; after the call that is one byte short it must
        // still be there.
        f32 back = 99.0f;
        EXPECT_TRUE(EthernetIP_decode_data(c.type, c.bytes.data(), c.bytes.size(), &back));
        EXPECT_EQ(back, c.back) << int(c.type);
        back = 99.0f;
        EXPECT_FALSE(EthernetIP_decode_data(c.type, c.bytes.data(), c.bytes.size() - 1, &back)) << "too short";
        EXPECT_EQ(back, 99.0f);
    }
}

TEST(EipErrorText, EachGeneralStatusHasItsText) {
    // The texts are compared character by character, newline included. 0x08 and 0x42 have no text
    // of their own and share the fallback, while 0xFF has its own.
    const std::pair<u8, const char*> cases[] = {
        {0x01, "CNXN failure\n"},
        {0x05, "Path destination uknown\n"},
        {0x0E, "UAttribute is read only\n"},
        {0x14, "Attribute unsupported\n"},
        {0x18, "No atttribute data available\n"},
        {0xFF, "No add code\n"},
        {0x08, "Unknown error code\n"},
        {0x42, "Unknown error code\n"},
    };
    for (const auto& [status, expected] : cases) EXPECT_STREQ(eipc_common_error_text(status), expected) << int(status);
    testing::internal::CaptureStdout();
    eipc_common_print_error(0x16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Non existant object\n");
}

TEST_F(ClientTest, AFourthRequestFindsNoSlotAndAFetchedSlotIsUsedAgain) {
    start(EIP_MODE_CLIENT_IO);
    EipcMessageRequest r;
    r.service = 0x0E;
    // No cycle runs in this test, so the requests stay queued and the return values show the slots
    // being handed out: 0, 1, 2, then none.
    EXPECT_EQ(eipc_em_add_message(r, "127.0.0.1"), 0);
    EXPECT_EQ(eipc_em_add_identity_message("127.0.0.1"), 1);
    EXPECT_EQ(eipc_em_add_message(r, "127.0.0.1"), 2);
    EXPECT_EQ(eipc_em_add_message(r, "127.0.0.1"), EIPC_NO_SLOT);
    EXPECT_EQ(eipc_em_get_message_status(1), EM_QUEUED);
    EipcMessageResponse out;
    // Fetching marks the slot as done with, which is what makes slot 1 available to the next
    // request.
    ASSERT_TRUE(eipc_em_get_response(1, &out));
    EXPECT_EQ(eipc_em_get_message_status(1), EM_FETCHED);
    EXPECT_EQ(eipc_em_add_message(r, "127.0.0.1"), 1);
    eipc_em_set_message_status(2, EM_FAILED);
    EXPECT_EQ(eipc_em_add_message(r, "127.0.0.1"), 2) << "a failed slot is free again";
}

TEST_F(ClientTest, ATargetThatNeverAnswersEndsTheRequestAfterTenSeconds) {
    // Something listens on 127.0.0.3 (the kernel completes the connection) and says nothing.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The client dials the configured encapsulation port at whatever address it is given, so the
    // listener takes that port on an address of its own.
    a.sin_port = htons(ethernetip_config().encap_port);
    a.sin_addr.s_addr = htonl(0x7F000003);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    start(EIP_MODE_CLIENT_TAGS);
    EipcMessageRequest r;
    r.service = 0x0E;
    const u16 slot = eipc_em_add_message(r, "127.0.0.3");
    ASSERT_NE(slot, EIPC_NO_SLOT);
    cycles(1);
    EXPECT_EQ(eipc_em_get_message_status(slot), EM_CONNECTING);
    // The first cycle starts the attempt. After 79 more it is 79 * 125 ms = 9.875 s old and still
    // waiting; the next one reaches 10 s and fails it.
    cycles(79);
    EXPECT_EQ(eipc_em_get_message_status(slot), EM_CONNECTING);
    cycles(1);
    EXPECT_EQ(eipc_em_get_message_status(slot), EM_FAILED);
    close(listener);

    // Nobody at all: the connection is refused at once.
    const u16 refused = eipc_em_add_message(r, "127.0.0.4");
    cycles(1);
    EXPECT_EQ(eipc_em_get_message_status(refused), EM_FAILED);
}

TEST_F(ClientTest, TheBlocksRequestsGetAnAttributeAndAnIdentity) {
    ASSERT_EQ(write(4202, {42}).exception, 0);
    start(EIP_MODE_CLIENT_IO);
    nv()->enable_comms = 1;  // the I/O client stays out of it
    start(EIP_MODE_CLIENT_IO);
    ram()->service_code = 0;  // Get Attribute
    ram()->class_id = 0xA2;
    // Instance 4202 of class 0xA2 is the register written above, so the answer must be 42.
    ram()->instance_id = 4202.0f;
    ram()->attribute_id = 1.0f;
    ram()->data_type = 0;  // INT
    // Not the expected 42 and not 0, so both the clearing and the answer can be seen.
    ram()->data = 7.0f;
    setText(ram()->destination, "127.0.0.1");
    ram()->send = 1;
    cycles(1);
    EXPECT_EQ(static_cast<f32>(ram()->data), 0.0f) << "cleared for the answer";
    // send returns to 0 when the request is over; the limit of 20 cycles keeps a lost answer from
    // hanging the test.
    for (int n = 0; n < 20 && ram()->send != 0; ++n) cycles(1);
    EXPECT_EQ(ram()->send, 0);
    EXPECT_EQ(static_cast<f32>(ram()->data), 42.0f);

    ram()->service_code = 2;  // Get Identity
    ram()->send = 1;
    cycles(1);
    EXPECT_EQ(text(ram()->product_name), "?");
    for (int n = 0; n < 20 && ram()->send != 0; ++n) cycles(1);
    EXPECT_EQ(ram()->send, 0);
    EXPECT_EQ(static_cast<f32>(ram()->vendor), 65520.0f);
    EXPECT_EQ(static_cast<f32>(ram()->device_type), 43.0f);
    EXPECT_EQ(text(ram()->revision), "01.01");
    EXPECT_EQ(text(ram()->serial), "20304050") << "MAC bytes 2-5";
    EXPECT_EQ(text(ram()->product_name), "fenlodax");
}

TEST_F(ClientTest, ClientIOOpensAConnectionToTheAdapterAndExchangesSwappedWords) {
    ASSERT_EQ(write(4200, {2340}).exception, 0) << "the fixture's Float, two decimals: 23.40";
    nv()->output_ref[0] = param(fx::FLOAT);
    nv()->input_ref[1] = param(fx::SHORT, 0);
    start(EIP_MODE_CLIENT_IO);
    EXPECT_EQ(ram()->io_status, 0);
    cycles(1);
    EXPECT_EQ(ram()->io_status, 1) << "not connected";
    // Both ends advance inside cycles, so the wait is a bounded loop of 40 cycles, 5 s on the
    // manual clock.
    for (int n = 0; n < 40 && ram()->io_status != 2; ++n) cycles(1);
    ASSERT_EQ(ram()->io_status, 2);
    EXPECT_TRUE(eipc_io_get_connection_status(0));
    EXPECT_EQ(EthernetIP_get_connection_status(2), 2);
    cycles(3);
    EXPECT_EQ(text(ram()->implicit_io), "127.0.0.1");
    // Output 1 (2340) went out as the target's little-endian word 0.
    const u8* consumed = eips_userobj_get_asm(1, 0);
    // The adapter is in the same process, so its consumed assembly can be read directly: 2340 =
    // 0x0924 arrives low byte first.
    EXPECT_EQ(consumed[0], 0x24);
    EXPECT_EQ(consumed[1], 0x09);
    // The target's word 1, little-endian 0x0021, is Input 2.
    u8* produced = eips_userobj_get_asm(0, 0);
    produced[2] = 0x21;
    cycles(3);
    EXPECT_EQ(read(4202, 1).regs, std::vector<u16>{0x21});

    // Reset Comms back to Server: the connection is closed before the stack restarts.
    nv()->mode = EIP_MODE_SERVER;
    // The request is raised after the new mode is stored, and the checks below look at both ends:
    // the adapter's connection and the originator's.
    ram()->reset_comms = 1;
    cycles(2);
    EXPECT_EQ(eips_get_mode(), EIP_MODE_SERVER);
    EXPECT_FALSE(eips_iomsg_info().open);
    EXPECT_FALSE(eipc_io_get_connection_status(0));
}

TEST_F(ClientTest, TheTagClientShowsNoTagsFoundAtEveryPeriodAndTheControllersAnswerOtherwise) {
    nv()->rpi_ms = 250;  // two engine cycles
    start(EIP_MODE_CLIENT_TAGS);
    EXPECT_EQ(ram()->tag_read_state, 0);
    cycles(1);
    EXPECT_EQ(ram()->tag_read_state, 1) << "connecting";
    for (int n = 0; n < 40 && ram()->tag_read_state != 64; ++n) cycles(1);
    EXPECT_EQ(ram()->tag_read_state, 64);
    EXPECT_EQ(ram()->tag_write_state, 64);

    // One input tag: the request goes out, and the instrument's own adapter routes nothing (0x08).
    setText(nv()->input_tag, "Level");
    // Reset Comms restarts the tag client with the new name.
    ram()->reset_comms = 1;
    cycles(1);
    for (int n = 0; n < 40 && ram()->tag_read_state != 8; ++n) cycles(1);
    EXPECT_EQ(ram()->tag_read_state, 8);
    EXPECT_EQ(ram()->tag_status, 0) << "requests go out";
    // No output tag is set, so the write side keeps reporting 64 on its own.
    EXPECT_EQ(ram()->tag_write_state, 64);
    EXPECT_EQ(leds().back(), "led 5 1");

    // A name that is no tag path cannot be sent: Invalid Config, at every period.
    setText(nv()->input_tag, "9lives");
    ram()->reset_comms = 1;
    cycles(1);
    for (int n = 0; n < 40 && ram()->tag_read_state != 65; ++n) cycles(1);
    EXPECT_EQ(ram()->tag_read_state, 65);
}

}  // namespace
}  // namespace eipcore
