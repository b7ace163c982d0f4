#pragma once
// What the I/O module blocks offer other subsystems: point counts per slot, a slot's missing or
// faulty flag, the analogue failure summary, and the input- and output-adjust operations that the
// instrument block drives. Module m is slot 0..15 (class 0x8E + m), p the point; a module above 15
// has no records (reads answer the documented defaults, writes do nothing).
#include "base/types.h"

// Point instances of class 0x8E..0x9D by the instrument's expected module in its slot; 0 for any
// other class id and for kinds without points.
u8 io_module_get_number_of_instances(u8 classId);
// The mismatch flag of the slot's first point.
u8 io_module_missing_or_faulty(u8 m);
// 1 when any analogue input point of the slot reports a hardware error.
u8 io_module_analogue_ip_chan_fail(u8 m);
// The point's "PV" and status; 0.0 with status 9 (No Data) beyond slot 15.
void io_module_ai_get_pv(u8 m, u8 p, f32* value, u8* status);
// The adjust commands the instrument gives: stored as the point's adjust command, written to the
// audit trail (the connection's user, the action, the point). Only points of the right kind take
// them: analogue inputs the input commands, AO2 outputs the output commands.
void io_module_ai_set_input_adjust_mode(u8 m, u8 p, u8 mode, u8 connection);
void io_module_ai_set_input_adjust_target_value(u8 m, u8 p, f32 value);
u8 io_module_ai_get_input_is_adjusted(u8 m, u8 p);
u8 io_module_point_is_output_Volts(u8 m, u8 p);
void io_module_ao_set_output_adjust_measured_value(u8 m, u8 p, f32 value);
u8 io_module_ao_get_output_is_adjusted(u8 m, u8 p);
void io_module_ao_set_output_adjust_mode(u8 m, u8 p, u8 mode, u8 connection);
