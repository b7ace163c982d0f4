#pragma once
// Virtual channels in a cleared database: records zeroed and cold-started, no wires, no groups,
// configuration mode, non-volatile writes filling the mirror only. Cycles run with a chosen tick
// count; parameter writes go through the database with rules, limits and Effects.
#include <gtest/gtest.h>

#include <cstring>

#include "blockgen/qv_group.h"
#include "blockgen/virtualchan.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "testsupport/param_hooks.h"
#include "virtualchan/math_failures.h"
#include "virtualchan_internal.h"
#include "wiring/wire_table.h"

namespace vctest {

inline constexpr u8 kConnection = 0xFF;  // CONN_INTERNAL: the instrument itself

class VirtualChanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_ParameterDBSem == nullptr) ASSERT_TRUE(create_ParameterDBSem());
        s_cold_start.store(1);
        testsupport::set_instrument_mode([](void*) -> u8 { return 2; });
        clear_wire_table(WS_ENGINE);
        for (u8 g = 0; g < qv_group_MAX_INSTANCES; ++g) std::memset(groupNv(g), 0, sizeof(qv_group_nv_t));
        for (u8 i = 0; i < virtualchan_MAX_INSTANCES; ++i) {
            std::memset(&ram(i), 0, sizeof(VcRam));
            std::memset(&nv(i), 0, sizeof(VcNv));
            virtualchan_cold_start(0, nullptr, reinterpret_cast<u8*>(&nv(i)), i);
            virtualchan_update_math_failure_flags(i, 0);
            configure(i);
        }
    }
    void TearDown() override {
        clear_wire_table(WS_ENGINE);
        testsupport::reset_param_hooks();
        virtualchan_set_hooks(nullptr);
        s_cold_start.store(0);
    }

    static VcRam& ram(u8 i) {
        return *reinterpret_cast<VcRam*>(exe_get_RAM_data(make_block_key(virtualchan_CLASS_ID, i)));
    }
    static VcNv& nv(u8 i) { return *reinterpret_cast<VcNv*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, i))); }
    static qv_group_nv_t* groupNv(u8 g) {
        return reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, g)));
    }
    static CISP at(CISP param, u8 i) { return cisp_with_instance(param, i); }

    // One configuration cycle of the instance (its initialisation).
    static void configure(u8 i) { virtualchan_run(FBLOCK_MODE_CONFIG, ram(i), nv(i), i, 0); }
    static void cycle(u8 i, i32 dt = 1, int n = 1) {
        for (int k = 0; k < n; ++k) virtualchan_run(0, ram(i), nv(i), i, dt);
    }
    // A write through the parameter database, as the Modbus slave makes it for the instrument itself;
    // true when accepted.
    static bool write(CISP param, u8 i, f32 value) {
        return pa_write_float(PT_F32, at(param, i), WS_COMMS, 0, kConnection, value) == 0;
    }
    // Type then Operation, as a user picks them, and a configuration cycle.
    static void setOperation(u8 i, u8 type, u8 op) {
        ASSERT_TRUE(write(virtualchan_param::S1_Type, i, type));
        ASSERT_TRUE(write(virtualchan_param::S1_Operation, i, op));
        configure(i);
    }
    static void setInput(u8 i, int k, f32 value, u8 status = 0) {
        befloat& field = k == 1 ? nv(i).input1 : nv(i).input2;
        nvol_write_f32_status_m(&value, status, reinterpret_cast<u8*>(&field), 0);
    }
    // Wires virtual channel `from`'s PV into Input k of i, so that its status counts.
    static void wireInput(u8 i, int k, u8 from) {
        const CISP dst = at(k == 1 ? virtualchan_param::S1_Input1 : virtualchan_param::S1_Input2, i);
        ASSERT_EQ(add_wire(at(virtualchan_param::S1_PV, from), dst, WS_ENGINE), WIRE_OK);
    }
    static f32 pv(u8 i) { return nv(i).pv; }
    static u8 status(u8 i) { return nv(i).pv_status; }
};

}  // namespace vctest
