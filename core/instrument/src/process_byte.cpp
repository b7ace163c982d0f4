// The process byte that the Modbus register map writes and the non-volatile store task stores.
// The writer and the store task run in different tasks without a lock: the byte is published
// before its request flag, with release/acquire ordering on the flag.
#include <atomic>

#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "nvol/change_log.h"
#include "nvol/nvol.h"

namespace {

std::atomic_ref<u8> request_flag() { return std::atomic_ref<u8>(instrument_ram()->process_byte_request); }
std::atomic_ref<u8> process_byte() { return std::atomic_ref<u8>(instrument_ram()->process_byte); }

}  // namespace

u8 instrument_get_process_byte() { return process_byte().load(std::memory_order_relaxed); }

void instrument_set_process_byte(u8 value, u8 request) {
    const u8 before = process_byte().load(std::memory_order_relaxed);
    process_byte().store(value, std::memory_order_relaxed);
    request_flag().store(request, std::memory_order_release);
    if (request == 0) return;
    nvol::note_change();
    // A request whose commit is refused stores the byte it replaced again.
    nvol::ChangeLog::noteRequest([](u32 old) { instrument_set_process_byte(static_cast<u8>(old), 1); }, before);
}

bool instrument_is_process_byte_write_req() { return request_flag().load(std::memory_order_acquire) != 0; }

void instrument_set_process_byte_write_req_flag(u8 flag) { request_flag().store(flag, std::memory_order_release); }
