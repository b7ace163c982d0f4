#pragma once
// What the batch block's files share: the records, the message buffers beside them, and the
// steps one file hands another.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "blockgen/batch.h"

namespace batch_block {

inline constexpr u8 kModeContinuous = 0;
inline constexpr u8 kModeStartStop = 1;
inline constexpr u8 kModeSteriliser = 2;
inline constexpr u8 kUsePvStart = 1;
inline constexpr u8 kFieldCount = 10;
inline constexpr std::size_t kFieldUnits = 21;
inline constexpr std::size_t kDataUnits = 61;
inline constexpr std::size_t kInitiatorUnits = 21;
inline constexpr std::size_t kMessageUnits = 232;  // the 464-byte message buffer
inline constexpr u8 kSteriliserInstances = 2;
inline constexpr u8 kSourceBlock = 0;  // the block's own writes, made durable

batch_ram_t* ram(u8 instance);
batch_nv_t* nv(u8 instance);
inline batch_ram_t* ram_of(u8* ram) { return reinterpret_cast<batch_ram_t*>(ram); }
inline batch_nv_t* nv_of(u8* nv) { return reinterpret_cast<batch_nv_t*>(nv); }
// A durable write of the byte, made only when it changes.
void write_u8(u8 value, u8& dest);
// The instance whose settings answer for the group (instance 0 in instrument scope).
u8 answering(u8 group);

inline char16be* field(batch_nv_t& n, u8 k) { return n.field + kFieldUnits * k; }
inline char16be* data(batch_nv_t& n, u8 k) { return n.data + kDataUnits * k; }
inline char16be* data_running(batch_nv_t& n, u8 k) { return n.data_running + kDataUnits * k; }

// The instance's message buffer; null until its first initialisation.
char16be* message_buffer(u8 instance);
void allocate_message_buffer(u8 instance);
void forget_message_buffer(u8 instance);

// The initialisation of a configuration cycle.
void initialise(u8 instance);
// Start Date and Start Time of the batch that started at start_time_secs.
void format_start(batch_ram_t& r, const batch_nv_t& n);
// Duration of an active batch, in 0..2147483647 ms.
i32 duration_ms(f64 ticks, i32 startTimeSecs);

// Messages to the group's queue: built in the instance's buffer.
void send_buffer(u8 instance, u8 group);
void log_start(u8 instance);
void log_stop(u8 instance);
// "<who>: Batch start failed, instrument in config mode" to the own group, or to every group when
// instance 0 speaks in instrument scope (the other instances then stay silent).
void log_start_refused(u8 instance, const char16be* who);
void set_initiator(batch_ram_t& r, const char16be* text);
void set_initiator_automatic(batch_ram_t& r);

}  // namespace batch_block
