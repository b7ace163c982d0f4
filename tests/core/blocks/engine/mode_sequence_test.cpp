// The cycle's mode byte and system-block steps from power-up, for configuration and recreate
// requests and for wiring action 6.
#include "engine_test_support.h"

#include "engine/engine.h"
#include "model/instances.h"
#include "param/write.h"
#include "testsupport/param_hooks.h"
#include "testsupport/wire_fixture.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

using Calls = std::vector<std::string>;
// In the first cycle the archiver is recreated while the other three are started, so its entry
// differs from its neighbours on purpose.
const Calls kStart{"system.start", "modbus.start", "dre.start", "archiver.recreate"};
const Calls kRecreate{"system.recreate", "modbus.recreate", "dre.recreate", "archiver.recreate"};
const Calls kUpdate{"system.update", "modbus.update", "dre.update", "archiver.update"};
// The four updates of kUpdate followed by the two device exchanges. Comparing a cycle with one
// list or the other shows whether it reached the devices.
const Calls kOrdinary{"system.update", "modbus.update", "dre.update", "archiver.update", "profinet", "eip"};

struct Step {
    // A plain function pointer, so the lambdas in the table cannot capture anything and act
    // through global functions only.
    void (*before)();  // or null
    u8 mode;
    Calls calls;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;  // after the two start cycles and one ordinary cycle
};

class ModeSequence : public EngineTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(ModeSequence, GivesTheModesAndSteps) {
    // Each case is preceded by these three cycles, so a failure reported for "cycle 4" belongs to
    // the first step of the case itself. The second cycle must make no service call at all.
    const std::vector<Step> start{{nullptr, 0x45, kStart}, {nullptr, 0x44, {}}, {nullptr, 0x00, kOrdinary}};
    std::vector<Step> steps = start;
    steps.insert(steps.end(), GetParam().steps.begin(), GetParam().steps.end());
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // Cleared before the step's own action, so the list compared below holds this cycle's
        // calls and nothing from earlier ones.
        calls().clear();
        if (steps[k].before != nullptr) steps[k].before();
        run_cycle();
        EXPECT_EQ(Actual_FBlock_Mode, steps[k].mode) << "cycle " << k + 1;
        EXPECT_EQ(calls(), steps[k].calls) << "cycle " << k + 1;
    }
}

// A request lasts for one cycle: the configuration request gives 0x01, and the next cycle is back
// at 0x00. A mode byte other than zero does not by itself stop the device exchanges, since 0x04
// and 0x80 still expect kOrdinary, while 0x01 and 0x07 leave them out.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ModeSequence,
    ::testing::Values(
        Sequence{"StartUp", {{nullptr, 0x00, kOrdinary}}},
        Sequence{
            "ConfigurationRequest",
            {{[] { engine::set_mode_request(FBLOCK_REQUEST_CONFIG); }, 0x01, kUpdate}, {nullptr, 0x00, kOrdinary}}},
        Sequence{"RecreateRequest",
                 {{[] { engine::set_mode_request(FBLOCK_REQUEST_RECREATE); }, 0x07, kRecreate},
                  {nullptr, 0x00, kOrdinary},
                  {nullptr, 0x00, kOrdinary}}},
        Sequence{"InstrumentInConfiguration",
                 {{[] { testsupport::set_instrument_mode([](void*) -> u8 { return 2; }); }, 0x04, kOrdinary}}},
        Sequence{"FactoryMode", {{[] { engine::set_mode_request(FBLOCK_REQUEST_FACTORY); }, 0x80, kOrdinary}}},
        Sequence{"WiringActionSix",
                 {{[] { exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE_CONFIG); }, 0x01, kUpdate},
                  {nullptr, 0x00, kOrdinary}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST_F(EngineTest, WiringActionSixRebuildsTheWiringInTheSameCycle) {
    // Gets past the two start cycles, whose mode bytes are not zero either, so that the
    // configuration bit checked below can come only from the request.
    for (int k = 0; k < 3; ++k) run_cycle();
    write_wire_slot(0, fixture::param(1, fixture::OUT), fixture::param(0, fixture::FLOAT), 0);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE_CONFIG);
    run_cycle();
    EXPECT_EQ(Actual_FBlock_Mode & FBLOCK_MODE_CONFIG, FBLOCK_MODE_CONFIG);
    // The wire in slot 0 ends in instance 0, so finding it as that instance's first wire shows
    // that the lists were rebuilt within this one cycle.
    EXPECT_EQ(first_wire_of(find_exec(make_block_key(fixture::kClass, 0))), 0);
    EXPECT_EQ(wiring::pending_wiring_action(), WIRING_ACTION_NONE);
}

TEST_F(EngineTest, TheConfigurationToolLoadsTheTableBetweenActionsTwoAndFour) {
    write_wire_slot(0, fixture::param(1, fixture::OUT), fixture::param(0, fixture::FLOAT), 0);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE);
    for (int k = 0; k < 3; ++k) run_cycle();
    ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
    testsupport::set_instrument_mode([](void*) -> u8 { return 2; });
    // The two ends of wire slot 0 differ only in the last argument: 0 is the source and 1 the
    // destination.
    const CISP source_end = make_cisp(WIRING_CLASS, 0, 1, 0);
    const CISP dest_end = make_cisp(WIRING_CLASS, 0, 1, 1);
    // outside load state the wire ends are closed to the tool
    EXPECT_EQ(pa_write_long(static_cast<i32>(fixture::param(2, fixture::OUT)), PT_CISP, source_end, WS_COMMS, 0,
                            CONN_INTERNAL),
              WRITE_NOT_ALTERABLE);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_CLEAR);
    run_cycle();
    EXPECT_EQ(wiring::wiring_state(), WIRING_LOAD);
    EXPECT_EQ(wire_slot(0).dst, CISP_NONE);
    const u32 src = fixture::param(2, fixture::OUT);
    const u32 dst = fixture::param(4, fixture::LONG);
    EXPECT_EQ(pa_write_long(static_cast<i32>(src), PT_CISP, source_end, WS_COMMS, 0, CONN_INTERNAL), WRITE_OK);
    EXPECT_EQ(pa_write_long(static_cast<i32>(dst), PT_CISP, dest_end, WS_COMMS, 0, CONN_INTERNAL), WRITE_OK);
    // The same write that has just succeeded for WS_COMMS is refused for WS_UI, so load state
    // opens the wire ends to one kind of writer only.
    EXPECT_EQ(pa_write_long(static_cast<i32>(src), PT_CISP, source_end, WS_UI, 0, CONN_INTERNAL), WRITE_NOT_ALTERABLE);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE);
    run_cycle();
    EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);
    EXPECT_EQ(exe_get_source(dst), src);
}

TEST_F(EngineTest, WiresAreCopiedOnlyInOrdinaryCycles) {
    write_wire_slot(0, fixture::param(1, fixture::OUT), fixture::param(0, fixture::LONG), 0);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE);
    // Setting the top byte is enough, provided the other three bytes of the float are zero.
    fixture::ram(1)[36] = 0x41;  // Out = 8.0 (big-endian float 0x41000000)
    run_cycle();                 // start cycle: configuration, no copy
    EXPECT_EQ(fixture::ram(0)[27], 0);
    run_cycle();
    // The copy converts the value: 8.0 arrives as the integer 8. Copying the raw bytes 41 00 00 00
    // would have left 0 here.
    EXPECT_EQ(fixture::ram(0)[27], 8);
}

TEST_F(EngineTest, TheStartCycleSetsNvEdgeDestinationsFromTheirSources) {
    write_wire_slot(0, fixture::param(1, fixture::BIT2), fixture::param(0, fixture::NV_EDGE), 0);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE);
    fixture::ram(1)[0] = 0x04;  // Bit2 on
    fixture::nv(0)[8] = 0x01;   // held value 1
    run_cycle();
    // The held 0x01 stays and the source being on adds 0x02, giving 0x03. Only one cycle has run,
    // so this happens in the start cycle, where ordinary wires are not yet copied.
    EXPECT_EQ(fixture::nv(0)[8], 0x03);
}

TEST_F(EngineTest, InstancesRunInWiringOrder) {
    write_wire_slot(0, fixture::param(5, fixture::OUT), fixture::param(2, fixture::FLOAT), 0);
    exe_Request_Wiring_Mode_Change(WIRING_ACTION_VALIDATE);
    run_cycle();
    std::vector<u8> order;
    for (const auto& call : fixture::executed()) {
        if (block_key_class(call.key) == fixture::kClass && block_key_instance(call.key) < 7) {
            order.push_back(block_key_instance(call.key));
        }
    }
    // Instance 5 feeds instance 2 and so moves directly in front of it; the others keep their
    // numerical order.
    EXPECT_EQ(order, (std::vector<u8>{0, 1, 5, 2, 3, 4, 6}));
}

}  // namespace
