// The Connection Manager as originator: Forward_Open and Forward_Close of one class-1 connection
// over a UCMM session, its cyclic O->T production with the 32-bit run/idle header, T->O
// consumption and time-out. States are reported as the block's status values.
#include <array>
#include <cstring>

#include "kit_internal.h"

namespace eip {
namespace {

// Runs a single I/O connection as originator, with all its state in g_io.
// eipc_client_openIOConnection sends the request and fills the slot, and io_originator_reply turns
// the answer into an open connection or a reported refusal. From then on io_originator_process
// drives production and the time-out, while io_originator_on_data takes in the target's datagrams.
// Close, loss and time-out put the slot back to its defaults, which frees it for the next open.
// The functions share g_io without a lock, so they must not run concurrently.
constexpr u16 kVendor = 0xFFF0;
constexpr u8 kTimeoutMultiplier = 1;  // x8
// With the 6 bytes of sequence count and run/idle header the largest size is 506, which still fits
// the 9-bit size field (at most 511) of the network parameters.
constexpr std::size_t kMaxData = 500;
constexpr u16 kRunIdleHeader = 4;
constexpr u16 kSequenceCount = 2;
constexpr u16 kClassOneCyclic = 0x01;
constexpr u16 kPointToPoint = 0x40;

struct Io {
    u16 handle = EIPC_NO_HANDLE;
    bool opening = false;
    bool open = false;
    // The copy keeps the caller's produced and consumed pointers, so both buffers must stay valid
    // as long as the connection does.
    EipcIoParams params;
    u16 serial = 0;
    u32 o2t_id = 0, t2o_id = 0;
    u32 o2t_api_us = 0, t2o_api_us = 0;
    u32 target = 0;
    u16 o2t_port = 0;
    u32 t2o_address = 0;
    bool run = false;
    u32 o2t_sequence = 0;
    u16 o2t_count = 0;
    u32 produce_ms = 0, idle_ms = 0, timeout_ms = 0;
    u16 t2o_count = 0;
    // Tells a first datagram whose count happens to be 0 from a repeat of count 0.
    bool have_count = false;
    std::array<u8, kMaxData> image{};  // the produced data as last handed over
};

Io g_io;
// Kept outside g_io so that a close or reset does not restart it: the next connection gets another
// serial than the last one.
u16 g_serial = 0;
u32 g_next_originator_id = 0x4F520000;

void report(u16 handle, u8 state) {
    if (hooks().io_state_changed != nullptr) hooks().io_state_changed(handle, state);
}

// A refused Forward_Open as the block shows it.
u8 refusal_state(u8 general, u16 extended, bool has_extended) {
    struct Map {
        u16 extended;
        u8 state;
    };
    static constexpr Map kMap[] = {
        {0x0100, 10}, {0x0103, 11}, {0x0106, 12}, {0x0107, 13}, {0x0108, 14}, {0x0109, 15},
        {0x0111, 16}, {0x0113, 17}, {0x0114, 18}, {0x0117, 19}, {0x0127, 15}, {0x0128, 15},
        {0x0129, 20}, {0x0203, 23}, {0x0204, 24}, {0x0315, 34}, {0x0316, 34},
    };
    // The extended word counts only under a connection failure: 0x0315 there gives 34. A word
    // missing from the table falls through to the general status below.
    if (general == CIP_CONNECTION_FAILURE && has_extended) {
        for (const Map& m : kMap) {
            if (m.extended == extended) return m.state;
        }
    }
    switch (general) {
        case 0x02: return 38;
        case CIP_PATH_SEGMENT_ERROR: return 34;
        case CIP_PATH_UNKNOWN: return 19;
        default: return 40;
    }
}

// Values up to 255 take two bytes, larger ones four with a pad byte: 0x24 with 300 becomes 25 00
// 2C 01. Both forms are even, as the path length is counted in 16-bit words.
void write_point(Writer& w, u8 seg, u16 value) {
    if (value <= 0xFF) {
        w.le<u8>(seg);
        w.le<u8>(static_cast<u8>(value));
    } else {
        w.le<u8>(static_cast<u8>(seg | 1));
        w.le<u8>(0);
        w.le<u16>(value);
    }
}

void produce_to_target() {
    const EipcIoParams& p = g_io.params;
    std::array<u8, 32 + kMaxData> out;
    Writer w(out.data(), out.size());
    w.le<u16>(2);
    w.le<u16>(CPF_SEQUENCED_ADDRESS);
    w.le<u16>(8);
    w.le<u32>(g_io.o2t_id);
    w.le<u32>(++g_io.o2t_sequence);
    w.le<u16>(CPF_CONNECTED_DATA);
    // For 100 produced bytes the length is 106: count, run/idle header, data.
    w.le<u16>(static_cast<u16>(p.produced_size + kSequenceCount + kRunIdleHeader));
    // Advances on each datagram, even when the image is unchanged, so the target does not see a
    // repeat.
    w.le<u16>(++g_io.o2t_count);
    w.le<u32>(g_io.run ? 1 : 0);
    w.bytes(g_io.image.data(), p.produced_size);
    if (w.ok() && hooks().send_io != nullptr)
        hooks().send_io(g_io.target, g_io.o2t_port, out.data(), static_cast<u16>(w.pos()));
}

void opened(const CipReply& reply, const ReplyItems& items) {
    Reader r(reply.data, reply.data_len);
    const u32 o2t_id = r.le<u32>();
    const u32 t2o_id = r.le<u32>();
    const u16 serial = r.le<u16>();
    // Vendor and originator serial are read only to reach the two packet intervals behind them.
    r.le<u16>();
    r.le<u32>();
    const u32 o2t_api = r.le<u32>();
    const u32 t2o_api = r.le<u32>();
    if (!r.ok() || serial != g_io.serial || o2t_api == 0 || t2o_api == 0) {
        g_io.opening = false;
        return report(g_io.handle, 40);
    }
    g_io.opening = false;
    g_io.open = true;
    g_io.o2t_id = o2t_id;
    g_io.t2o_id = t2o_id;
    g_io.o2t_api_us = o2t_api;
    g_io.t2o_api_us = t2o_api;
    // The T->O interval is cut to whole milliseconds and multiplied by 4 << 1 = 8: 10,000 us gives
    // 80 ms without data.
    g_io.timeout_ms = t2o_api / 1000 * (4u << kTimeoutMultiplier);
    g_io.o2t_port = items.o2t_port != 0 ? items.o2t_port : config().io_port;
    // A multicast T->O connection names its group; any other address is ours.
    const bool multicast = items.t2o_address >= 0xE0000000u && items.t2o_address <= 0xEFFFFFFFu;
    g_io.t2o_address = multicast ? items.t2o_address : 0;
    if (multicast && hooks().join_multicast != nullptr) hooks().join_multicast(items.t2o_address);
    report(g_io.handle, LED_ONLINE);
}

}  // namespace

void io_originator_reset() { g_io = Io{}; }

void io_originator_reply(u16 handle, ReplyKind kind, const CipReply& reply, const ReplyItems& items) {
    // Only a pending open is answered here; replies to a close, or to an open given up meanwhile,
    // are dropped.
    if (kind != KIND_OPEN || handle != g_io.handle || !g_io.opening) return;
    if (reply.general == CIP_OK) return opened(reply, items);
    g_io.opening = false;
    const u16 extended = reply.ext_count > 0 ? load_le<u16>(reply.extended) : 0;
    report(handle, refusal_state(reply.general, extended, reply.ext_count > 0));
}

void io_originator_process(u32 elapsed_ms) {
    if (!g_io.open) return;
    g_io.idle_ms += elapsed_ms;
    // Checked before production, so a connection that has timed out sends nothing more.
    if (g_io.idle_ms >= g_io.timeout_ms) {
        // Saved first, because the reset wipes the handle that the report needs.
        const u16 handle = g_io.handle;
        g_io = Io{};
        return report(handle, LED_TIMEOUT);
    }
    g_io.produce_ms += elapsed_ms;
    const u32 api_ms = g_io.o2t_api_us / 1000;
    if (g_io.produce_ms >= api_ms) {
        // The remainder carries over to keep the average rate: at 10 ms, 13 elapsed leave 3. After
        // 25 the remainder of 15 is itself a full period, so it is dropped and no burst of late
        // datagrams follows.
        g_io.produce_ms = g_io.produce_ms - api_ms >= api_ms ? 0 : g_io.produce_ms - api_ms;
        produce_to_target();
    }
}

bool io_originator_on_data(u32 address, const u8* data, std::size_t len) {
    Reader r(data, len);
    if (r.le<u16>() != 2 || r.le<u16>() != CPF_SEQUENCED_ADDRESS || r.le<u16>() != 8) return false;
    const u32 id = r.le<u32>();
    r.le<u32>();
    // False means the datagram is not for this connection; past this point it is claimed, even
    // when its contents are ignored.
    if (!r.ok() || !g_io.open || id != g_io.t2o_id || address != g_io.target) return false;
    const EipcIoParams& p = g_io.params;
    const u16 size = static_cast<u16>(p.consumed_size + kSequenceCount);
    // A datagram of the wrong size leaves idle_ms alone, so it does not hold off the time-out.
    if (r.le<u16>() != CPF_CONNECTED_DATA || r.le<u16>() != size || r.left() != size) return true;
    const u16 count = r.le<u16>();
    const u8* payload = r.bytes(p.consumed_size);
    g_io.idle_ms = 0;
    // A repeated count still proves the target alive, but the data is not copied again and the
    // hook is told 0.
    const bool fresh = !g_io.have_count || count != g_io.t2o_count;
    g_io.have_count = true;
    g_io.t2o_count = count;
    if (fresh && payload != nullptr && p.consumed != nullptr && p.consumed_size != 0)
        std::memcpy(p.consumed, payload, p.consumed_size);
    if (hooks().new_consume_data != nullptr) hooks().new_consume_data(g_io.handle, fresh ? 1 : 0);
    return true;
}

void io_originator_lost(u16 handle) {
    if (handle != g_io.handle || (!g_io.open && !g_io.opening)) return;
    g_io = Io{};
    report(handle, LED_NO_CONNECTION);
}

}  // namespace eip

using namespace eip;

EipcSendResult eipc_client_openIOConnection(u16 handle, const EipcIoParams& p) {
    if (p.produced_size > kMaxData || p.consumed_size > kMaxData || (p.produced == nullptr && p.produced_size != 0) ||
        (p.consumed == nullptr && p.consumed_size != 0) || (p.config == nullptr && p.config_size != 0) || p.rpi_us == 0)
        return EIPC_REFUSED;
    if (g_io.open || g_io.opening) return EIPC_REFUSED;
    const u16 serial = ++g_serial;
    const u32 t2o_id = ++g_next_originator_id;
    std::array<u8, kBufferBytes> cip;
    Writer w(cip.data(), cip.size());
    write_connection_manager_head(w, SVC_FORWARD_OPEN);
    w.le<u32>(0);  // O->T id: the target chooses it
    w.le<u32>(t2o_id);
    w.le<u16>(serial);
    w.le<u16>(kVendor);
    w.le<u32>(config().originator_serial);
    w.le<u8>(kTimeoutMultiplier);
    w.zeros(3);
    w.le<u32>(p.rpi_us);
    // The type and priority bits form the high byte, the size the low bits: point-to-point with
    // priority bits 0 and 100 bytes gives 0x406A.
    w.le<u16>(static_cast<u16>(((kPointToPoint | p.priority_bits) << 8) |
                               (p.produced_size + kSequenceCount + kRunIdleHeader)));
    w.le<u32>(p.rpi_us);
    w.le<u16>(static_cast<u16>(((p.t2o_type_bits | p.priority_bits) << 8) | (p.consumed_size + kSequenceCount)));
    w.le<u8>(kClassOneCyclic);
    // Reserves the path length byte, which is filled in once the path is written.
    u8* words = w.take(1);
    const std::size_t path_at = w.pos();
    w.le<u8>(0x20);
    w.le<u8>(0x04);
    write_point(w, 0x24, p.config_instance);
    // Order matters: configuration, then the O->T point, then the T->O point.
    write_point(w, 0x2C, p.produced_instance);
    write_point(w, 0x2C, p.consumed_instance);
    if (p.config_size != 0) {
        const u16 config_words = static_cast<u16>((p.config_size + 1) / 2);
        w.le<u8>(0x80);
        // The cast would cut a configuration above 510 bytes, but the path then exceeds 255 words
        // or the buffer, and the check below refuses it.
        w.le<u8>(static_cast<u8>(config_words));
        w.bytes(p.config, p.config_size);
        if (p.config_size % 2 != 0) w.le<u8>(0);
    }
    const std::size_t path_words = (w.pos() - path_at) / 2;
    if (!w.ok() || words == nullptr || path_words > 0xFF) return EIPC_REFUSED;
    *words = static_cast<u8>(path_words);
    const EipcSendResult sent = client_send(handle, KIND_OPEN, cip.data(), w.pos());
    // A failed send leaves g_io untouched, so another open can be tried at once.
    if (sent != EIPC_SENT) return sent;
    g_io = Io{};
    g_io.handle = handle;
    g_io.opening = true;
    g_io.params = p;
    g_io.serial = serial;
    g_io.target = client_address(handle);
    if (p.produced_size != 0) std::memcpy(g_io.image.data(), p.produced, p.produced_size);
    return EIPC_SENT;
}

void eipc_client_closeIOConnection(u16 handle) {
    if (handle != g_io.handle || (!g_io.open && !g_io.opening)) return;
    u8 cip[32];
    Writer w(cip, sizeof cip);
    write_connection_manager_head(w, SVC_FORWARD_CLOSE);
    w.le<u16>(g_io.serial);
    w.le<u16>(kVendor);
    w.le<u32>(config().originator_serial);
    w.le<u8>(0);  // no path: the triad names the connection
    w.le<u8>(0);
    client_send(handle, KIND_CLOSE, cip, w.pos());
    // The slot is freed without waiting for the reply, and no state is reported to the hook.
    g_io = Io{};
}

void eipc_client_setRunMode(u16 handle, bool run) {
    // An open starts again with run false, so this must be called after
    // eipc_client_openIOConnection to have a lasting effect.
    if (handle == g_io.handle) g_io.run = run;
}

void eipc_client_newProduceData(u16 handle) {
    if (handle != g_io.handle || g_io.params.produced == nullptr) return;
    // Cyclic production sends this copy, so changes in the caller's buffer go out only after this
    // call.
    std::memcpy(g_io.image.data(), g_io.params.produced, g_io.params.produced_size);
}

EipcIoInfo eipc_client_ioInfo() {
    EipcIoInfo info;
    info.open = g_io.open;
    info.t2o_address = g_io.t2o_address;
    info.api_us = g_io.t2o_api_us;
    return info;
}
