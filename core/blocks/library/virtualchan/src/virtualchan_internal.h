#pragma once
// The virtual channel's records and the steps its entry points share: the operations that compute
// the PV each cycle, the reset cycle, the state initialisers and the rules' helpers.
#include "blockgen/virtualchan.h"
#include "virtualchan/virtualchan.h"

using VcRam = virtualchan_ram_t;
using VcNv = virtualchan_nv_t;

namespace vc {

constexpr f32 kFail = -9999.0f;

enum Status : u8 {
    ST_OK = 0,
    ST_OFF = 1,
    ST_OVER = 2,
    ST_UNDER = 3,
    ST_RANGING = 5,
    ST_OVERFLOW = 6,
    ST_ERROR = 7,
    ST_NO_DATA = 9,
};
enum Type : u8 { TYPE_MATH = 1, TYPE_TOTALISER = 2, TYPE_COUNTER = 3 };
enum Operation : u8 {
    OP_OFF = 0,
    OP_ADD = 2,
    OP_SUBTRACT = 3,
    OP_MULTIPLY = 4,
    OP_DIVIDE = 5,
    OP_GROUP_AVG = 6,
    OP_GROUP_MIN = 7,
    OP_GROUP_MAX = 8,
    OP_MODBUS_INPUT = 9,
    OP_COPY = 11,
    OP_GROUP_MIN_LATCH = 20,
    OP_GROUP_MAX_LATCH = 21,
    OP_CHANNEL_MAX = 34,
    OP_CHANNEL_MIN = 35,
    OP_CHANNEL_AVG = 36,
    OP_CONFIG_REVISION = 43,
    OP_TOTALISER_OFF = 64,
    OP_TOTALISER_ON = 65,
    OP_COUNTER_OFF = 80,
    OP_COUNTER_ON = 81,
};
enum ResetRequest : u8 { RESET_IDLE = 0, RESET_REQUESTED = 1, RESET_DUE = 2 };
constexpr i32 kPeriodCount = 20;
constexpr i32 kMsPerTick = 125;

constexpr bool is_off(u8 op) { return op == OP_OFF || op == OP_TOTALISER_OFF || op == OP_COUNTER_OFF; }
constexpr bool waiting(u8 status) { return status == ST_RANGING || status == ST_NO_DATA; }

// Writes the PV. A value that is not a finite float gives F with status 7 instead; answers whether
// the value was written as given.
bool write_pv(VcNv& nv, f64 value, u8 status);
// Keeps the PV's value and status (written again, as every operation writes its PV).
void keep_pv(VcNv& nv);
// The reset cycle: true when a reset is due in this run (the request is consumed); finish_run
// turns a fresh request into a due one at the end of the run.
bool take_reset(VcRam& ram);
void finish_run(VcRam& ram);
// The hooks start-up handed in (never null).
const VirtualChanHooks& hooks();

}  // namespace vc

// Ticks of the Period index; 0 for an index outside 0..19.
i32 period_ticks(i32 period);
// Stores 125 ms times the Period's ticks into the Time Remaining word.
void virtualchan_set_time_remaining(bei32* word, i32 period);
// 0 Ok, 9 No Data or 7 Error over Input1 (inputs 1) or Input1 and Input2 (inputs 2); an input that
// is not wired counts as good.
u8 virtualchan_inputs_status(const VcRam& ram, const VcNv& nv, int inputs);

// The operations; dt is the 125 ms ticks since the previous engine cycle.
void math_update(VcRam& ram, VcNv& nv, i32 dt);
void totaliser_update(VcRam& ram, VcNv& nv, i32 dt);
void counter_update(VcRam& ram, VcNv& nv);
void virtualchan_group_update(VcRam& ram, VcNv& nv);
void virtualchan_init_chanavg_variables(VcRam& ram, VcNv& nv);
void virtualchan_init_modbusin_variables(VcRam& ram, VcNv& nv);
void virtualchan_init_totaliser_variables(VcRam& ram, VcNv& nv);
void virtualchan_init_counter_variables(VcRam& ram, VcNv& nv);

// The block's own steps (the entry points run them with the engine's dt).
void virtualchan_initialise(VcRam& ram, VcNv& nv, u8 instance);
void virtualchan_off(VcNv& nv);
void virtualchan_run(u8 mode, VcRam& ram, VcNv& nv, u8 instance, i32 dt);
void VC_Check_Zone(VcNv& nv, u8 source);
void VC_Check_Span(VcNv& nv, u8 source);
