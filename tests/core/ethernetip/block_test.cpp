// The block: the copy between the words and the mapped parameters, its rules and effects, and the
// stack's restart as the task and the engine drive it.
#include "eip_fixture.h"
#include "model/instances.h"

namespace eipcore {
namespace {

using mbt::SlaveTest;

TEST_F(EipTest, TheCopyScalesMappedParametersAndKeepsEachModesByteOrder) {
    ASSERT_EQ(write(4200, {2340}).exception, 0) << "the fixture's Float, two decimals: 23.40";
    nv()->output_ref[0] = param(fx::FLOAT);
    nv()->output_ref[1] = param(fx::NAME);  // a text: skipped
    nv()->input_ref[1] = param(fx::SHORT);
    nv()->input_ref[2] = param(fx::CISPV);  // a parameter reference: skipped
    // The bytes a scanner sees for the same value: 2340 is 0x0924, so server mode puts 09 first
    // and client I/O mode 24 first. The input value 16 is laid out the same way.
    struct Case {
        u8 mode;
        u8 out0[2];  // word 0 of the outputs
        u8 in1[2];   // word 1 of the inputs as the scanner sends 16
    };
    const Case cases[] = {{EIP_MODE_SERVER, {0x09, 0x24}, {0x00, 0x10}},
                          {EIP_MODE_CLIENT_IO, {0x24, 0x09}, {0x10, 0x00}}};
    for (const Case& c : cases) {
        eips_init(c.mode);
        u8 outputs[100];
        // A filler that no copied value here contains, so a word the copy skipped can be told from
        // one it wrote.
        std::fill(std::begin(outputs), std::end(outputs), 0xEE);
        EthernetIP_update_cache(1, outputs, 50);
        EXPECT_EQ(outputs[0], c.out0[0]) << int(c.mode);
        EXPECT_EQ(outputs[1], c.out0[1]) << int(c.mode);
        EXPECT_EQ(outputs[2], 0xEE) << "a text is not copied";
        EXPECT_EQ(static_cast<i16>(ram()->output_value[0]), 2340);

        u8 inputs[100] = {};
        inputs[2] = c.in1[0];
        inputs[3] = c.in1[1];
        // This byte belongs to word 2, whose mapping is a parameter reference, so the value must
        // be ignored.
        inputs[4] = 0x12;
        // Puts the register back to 0 so that the 16 read below comes from this round's copy and
        // not from the mode before it.
        ASSERT_EQ(write(4202, {0}).exception, 0);
        EthernetIP_update_cache(0, inputs, 50);
        EXPECT_EQ(read(4202, 1).regs, std::vector<u16>{16}) << int(c.mode);
        EXPECT_EQ(static_cast<i16>(ram()->input_value[1]), 16);
    }
    // Beyond the limits of the parameter: the write is refused and the value read back stays.
    u8 inputs[100] = {};
    // Word 1 becomes 0x00C8 = 200 in server order, above the parameter's upper limit of 100.
    inputs[3] = 200;
    eips_init(EIP_MODE_SERVER);
    EthernetIP_update_cache(0, inputs, 50);
    EXPECT_EQ(static_cast<i16>(ram()->input_value[1]), 16);
}

TEST_F(EipTest, RulesFollowTheModeAndTheRequestState) {
    struct Case {
        u16 rule;
        u8 mode;
        u8 service;
        u8 send;
        u8 reset;
        u8 answer;
    };
    // Repeated rules change an input between rows to show what decides: rule 8 answers 1 with
    // service 0 and 0 with service 2, while rule 14 gives 1 only in the row with service 1 and
    // send clear.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1},  {0, 1, 0, 0, 0, 0},  {1, 1, 0, 0, 0, 1},  {1, 2, 0, 0, 0, 0},  {2, 2, 0, 0, 0, 1},
        {3, 0, 0, 0, 0, 0},  {3, 2, 0, 0, 0, 1},  {4, 1, 0, 0, 0, 1},  {4, 0, 0, 0, 0, 0},  {5, 1, 0, 0, 0, 0},
        {6, 0, 0, 0, 0, 0},  {7, 1, 0, 0, 0, 0},  {8, 1, 0, 0, 0, 1},  {8, 1, 2, 0, 0, 0},  {9, 1, 2, 0, 0, 1},
        {9, 0, 2, 0, 0, 0},  {10, 0, 0, 0, 1, 0}, {10, 0, 0, 0, 0, 1}, {12, 1, 0, 1, 0, 0}, {14, 1, 0, 0, 0, 0},
        {14, 1, 1, 0, 0, 1}, {14, 1, 1, 1, 0, 0}, {15, 1, 1, 1, 0, 0}, {17, 1, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        nv()->mode = c.mode;
        ram()->service_code = c.service;
        ram()->send = c.send;
        ram()->reset_comms = c.reset;
        EXPECT_EQ(EthernetIP_AvailAlt(c.rule, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0, 6),
                  c.answer)
            << "rule " << c.rule << " mode " << int(c.mode);
    }
    // A writing connection also needs Full Configuration.
    login(8, 2, true);
    nv()->mode = 0;
    // Rule 0 in mode 0 answers 1 in the first row of the table, so the 0 here comes from the
    // connection's rights and not from the mode.
    EXPECT_EQ(EthernetIP_AvailAlt(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 2, 8), 0);
}

TEST_F(EipTest, EffectsClearDataAndReplaceAnInvalidAddress) {
    EthernetIPHooks hooks = ethernetip_hooks();
    // The check accepts a text that starts with '1', so 'x' and 'y' below count as invalid and the
    // replacement can be recognised by its first character.
    hooks.valid_address = [](const char16be* text) { return text[0] == '1'; };
    ethernetip_set_hooks(hooks);
    ram()->data = 5.0f;
    EthernetIP_Effects(13, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0, 0);
    EXPECT_EQ(static_cast<f32>(ram()->data), 0.0f);
    ram()->destination[0] = 'x';
    ram()->destination[1] = 0;
    EthernetIP_Effects(15, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0, 0);
    EXPECT_EQ(static_cast<u16>(ram()->destination[0]), '1');
    nv()->server_address[0] = 'y';
    EthernetIP_Effects(11, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0, 0);
    EXPECT_EQ(static_cast<u16>(nv()->server_address[0]), '1');
}

TEST_F(EipTest, ResetCommsRestartsTheStackWithTheNewModeAndReturnsToNo) {
    EthernetIP_execute(FBLOCK_MODE_START, nullptr, nullptr, nullptr, 0);  // state 0, no task yet
    EthernetIP_stack_step();
    EXPECT_EQ(ram()->net_status, 5) << "initialising until the engine side has run";
    EthernetIP_sever_execute(0);
    EXPECT_EQ(ram()->net_status, 1);
    EXPECT_EQ(leds(), std::vector<std::string>{"led 5 0"});

    nv()->mode = EIP_MODE_CLIENT_TAGS;
    EthernetIP_sever_execute(0);
    EthernetIP_stack_step();
    EXPECT_EQ(eips_get_mode(), EIP_MODE_SERVER) << "a new mode waits for Reset Comms";

    ram()->reset_comms = 1;
    // The engine side runs first and the stack round follows; after both, the mode is taken over,
    // the request is back at 0 and the LED has been reported a second time.
    EthernetIP_sever_execute(0);
    EthernetIP_stack_step();
    EXPECT_EQ(eips_get_mode(), EIP_MODE_CLIENT_TAGS);
    EXPECT_EQ(ram()->reset_comms, 0);
    EXPECT_EQ(leds().size(), 2u);
}

TEST_F(EipTest, TheDataCacheFlagIsTakenOnce) {
    EXPECT_TRUE(eips_takeDataCacheLock(false));
    // A second take fails while the flag is held, even from the same task, so each successful take
    // needs its give.
    EXPECT_FALSE(eips_takeDataCacheLock(false));
    eips_giveDataCacheLock();
    EXPECT_TRUE(eips_takeDataCacheLock(false));
    eips_giveDataCacheLock();
}

}  // namespace
}  // namespace eipcore
