/*
 * Implements the wire_fixture block's functions as recorders, so a test can see which instances
 * were executed and which effects ran. Calls are added to the lists in executed() and effects();
 * reset() empties both, removes the hook and zeroes the memory of all instances.
 */
#include "testsupport/wire_fixture.h"

#include <cstring>

#include "blockgen/wire_fixture.h"
#include "model/instances.h"

namespace fixture {

std::vector<ExecuteCall>& executed() {
    static std::vector<ExecuteCall> calls;
    return calls;
}
std::vector<EffectsCall>& effects() {
    static std::vector<EffectsCall> calls;
    return calls;
}
void (*on_execute)(u8 instance) = nullptr;

u8* ram(u8 instance) { return exe_get_RAM_data(make_block_key(kClass, instance)); }
u8* nv(u8 instance) { return exe_get_nv_data(make_block_key(kClass, instance)); }

void reset() {
    executed().clear();
    effects().clear();
    on_execute = nullptr;
    for (u8 i = 0; i < wire_fixture_MAX_INSTANCES; ++i) {
        std::memset(ram(i), 0, wire_fixture_RAM_BYTES);
        std::memset(nv(i), 0, wire_fixture_NV_BYTES);
    }
}

}  // namespace fixture

void wire_fixture_execute(u8 mode, u8*, u8*, u8*, u8 instance) {
    fixture::executed().push_back({make_block_key(fixture::kClass, instance), mode});
    // Runs after the call is recorded, so the hook finds it in executed().
    if (fixture::on_execute != nullptr) fixture::on_execute(instance);
}

u8 wire_fixture_AvailAlt(u16, u8*, u8*, u8, u8) { return 1; }

u8 wire_fixture_Effects(u16 rule, u8* ram, u8*, u8 source, u8) {
    // Works out the instance from the pointer's distance to instance 0: two RAM sizes along gives
    // 2. This needs the instances to lie back to back.
    const u8 instance = static_cast<u8>((ram - fixture::ram(0)) / wire_fixture_RAM_BYTES);
    fixture::effects().push_back({instance, rule, source});
    return 1;
}
