// The Connection Manager as target: Forward_Open and Forward_Close of the one class-1 exclusive
// owner connection on the consumed (O->T) and produced (T->O) assemblies, its cyclic production,
// consumption and time-out.
#include <cstring>

#include "kit_internal.h"
#include "wire.h"

namespace eip {
namespace {

// Serves one exclusive connection as target, held in g_conn. forward_open checks a request step by
// step, lets the application accept the configuration and only then fills g_conn; forward_close
// and the time-out clear it again. In between, io_target_process counts time and produces the T->O
// assembly, and io_target_on_data writes O->T data into the consumed assembly. That write also
// needs the originator in run mode and a prior eips_iomsg_outputs_valid from the application.
enum ExtendedStatus : u16 {
    EXT_DUPLICATE = 0x0100,
    EXT_TRANSPORT_TRIGGER = 0x0103,
    EXT_OWNERSHIP_CONFLICT = 0x0106,
    EXT_NOT_FOUND = 0x0107,
    EXT_NETWORK_PARAMETER = 0x0108,
    EXT_RPI = 0x0111,
    EXT_APPLICATION_PATH = 0x0117,
    EXT_O2T_SIZE = 0x0127,
    EXT_T2O_SIZE = 0x0128,
    EXT_SEGMENT = 0x0315,
};

// O->T carries a 16-bit sequence count and the 32-bit run/idle header; T->O the count only.
constexpr u16 kO2TSize = 2 + 4 + 100;
constexpr u16 kT2OSize = 2 + 100;
constexpr u16 kTypePointToPoint = 2;
// Granted intervals are multiples of the tick.
constexpr u32 kRoundUs = kMsPerTick * 1000;
constexpr std::size_t kOpenHead = 36;
// Priority and ticks (2), triad (8), path size and a reserved byte (2).
constexpr std::size_t kCloseHead = 12;

// Identifies a connection from open to close; two are equal only when all three fields match.
struct Triad {
    u16 serial = 0;
    u16 vendor = 0;
    u32 originator = 0;
    bool operator==(const Triad&) const = default;
};

struct Connection {
    bool open = false;
    Triad triad;
    u32 o2t_id = 0, t2o_id = 0;
    u32 o2t_api_us = 0, t2o_api_us = 0;
    u32 timeout_ms = 0;
    u32 peer = 0;
    u16 port = 0;
    u8 trigger = 0;
    u32 idle_ms = 0;     // since the last O->T datagram
    u32 produce_ms = 0;  // since the last T->O datagram
    u32 t2o_sequence = 0;
    u16 t2o_count = 0;
    // Without it, a first datagram with count 0 would look like a repeat and be dropped.
    bool have_count = false;
    u16 o2t_count = 0;
    bool run = false;  // the originator's run/idle header says run
};

Connection g_conn;
// Not reset with the connection, so a late datagram carrying the previous connection's id fails
// the id check in io_target_on_data.
u32 g_next_target_id = 0x4E490000;
// Survives a close or time-out; only io_target_reset clears it.
bool g_app_valid = false;

// Rounds up to a whole tick and leaves exact multiples alone: with a 10 ms tick, 12,500 us would
// become 20,000.
u32 round_up(u32 rpi_us) { return (rpi_us + kRoundUs - 1) / kRoundUs * kRoundUs; }

void set_ns(u8 state) {
    if (hooks().ns_led != nullptr) hooks().ns_led(state);
}

// Builds the error reply with one extended word and the triad, so the originator can tell which
// request failed. Returns 0 when the reply does not fit.
std::size_t refuse(u8 service, u16 extended, const Triad& t, u8 general, u8* out, std::size_t room) {
    std::size_t n = write_reply_head(out, room, service, general, &extended, 1);
    Writer w(out + n, room - n);
    w.le<u16>(t.serial);
    w.le<u16>(t.vendor);
    w.le<u32>(t.originator);
    w.le<u8>(0);  // remaining path size
    w.le<u8>(0);
    return n != 0 && w.ok() ? n + w.pos() : 0;
}

// The application path of a Forward_Open: configuration instance, consumed and produced points,
// and the configuration data segment.
struct OpenPath {
    u16 config = 0;
    bool has_config = false;
    u16 o2t = 0, t2o = 0;
    // Points into the request buffer, so it is valid only while the request is being handled.
    const u8* data = nullptr;
    u16 data_len = 0;
};

// Points take their meaning from their position, not their segment type. 20 04 24 05 2C 07 2C 08
// gives configuration 5, O->T 7 and T->O 8; without 24 05 there is no configuration.
bool parse_open_path(const u8* path, std::size_t bytes, OpenPath* out) {
    Reader r(path, bytes);
    u16 points[3];
    int count = 0;
    bool assembly = false;
    while (r.left() > 0) {
        const u8 seg = r.le<u8>();
        if (seg == 0x34) {  // electronic key: accepted, not compared
            if (r.le<u8>() != 4 || !r.skip(8)) return false;
        } else if (seg == 0x20 || seg == 0x21) {
            // The 16-bit form has a pad byte before its value; the comma expression reads and
            // discards it.
            const u16 cls = seg == 0x20 ? r.le<u8>() : (r.le<u8>(), r.le<u16>());
            if (cls != 0x04 || assembly) return false;
            assembly = true;
        } else if (seg == 0x24 || seg == 0x2C || seg == 0x25 || seg == 0x2D) {
            const u16 v = (seg & 1) == 0 ? r.le<u8>() : (r.le<u8>(), r.le<u16>());
            // Points must follow the class segment, and a fourth one is refused.
            if (!assembly || count == 3) return false;
            points[count++] = v;
        } else if (seg == 0x80) {
            const u8 words = r.le<u8>();
            out->data = r.bytes(static_cast<std::size_t>(words) * 2);
            out->data_len = static_cast<u16>(words * 2);
            if (out->data == nullptr) return false;
        } else {
            return false;
        }
        if (!r.ok()) return false;
    }
    if (count < 2) return false;
    if (count == 3) {
        out->config = points[0];
        out->has_config = true;
    }
    // Counting from the end makes the same lines serve paths with and without a configuration
    // point.
    out->o2t = points[count - 2];
    out->t2o = points[count - 1];
    return true;
}

void close_connection(u8 led) {
    g_conn = Connection{};
    set_ns(led);
}

void produce_to_originator() {
    u16 words = 0;
    const u8* data = hooks().get_asm_ptr != nullptr ? hooks().get_asm_ptr(kProducedInstance, &words) : nullptr;
    // The assembly must hold exactly 50 words (50 * 2 + 2 = 102); otherwise nothing is sent and
    // the sequence numbers stay put.
    if (data == nullptr || words * 2 + 2 != kT2OSize || hooks().send_io == nullptr) return;
    u8 out[64 + kT2OSize];
    Writer w(out, sizeof out);
    w.le<u16>(2);
    w.le<u16>(CPF_SEQUENCED_ADDRESS);
    w.le<u16>(8);
    w.le<u32>(g_conn.t2o_id);
    w.le<u32>(++g_conn.t2o_sequence);
    w.le<u16>(CPF_CONNECTED_DATA);
    w.le<u16>(kT2OSize);
    w.le<u16>(++g_conn.t2o_count);
    w.bytes(data, static_cast<std::size_t>(words) * 2);
    hooks().send_io(g_conn.peer, g_conn.port, out, static_cast<u16>(w.pos()));
}

}  // namespace

// The checks run in a fixed order and the first failure picks the extended status. g_conn is
// written only after all have passed, so a refused request leaves an existing connection as it
// was.
std::size_t forward_open(const RequestOrigin& origin, const u8* data, std::size_t len, u8* out, std::size_t room) {
    Reader r(data, len);
    r.skip(2);    // priority/tick, time-out ticks
    r.le<u32>();  // O->T id: the target chooses it
    const u32 t2o_id = r.le<u32>();
    Triad t;
    t.serial = r.le<u16>();
    t.vendor = r.le<u16>();
    t.originator = r.le<u32>();
    const u8 multiplier = r.le<u8>();
    r.skip(3);
    const u32 o2t_rpi = r.le<u32>();
    const u16 o2t_params = r.le<u16>();
    const u32 t2o_rpi = r.le<u32>();
    const u16 t2o_params = r.le<u16>();
    const u8 trigger = r.le<u8>();
    const u8 path_words = r.le<u8>();
    // The triad may be incomplete here, so this reply goes out without it.
    if (!r.ok()) return write_reply_head(out, room, SVC_FORWARD_OPEN, CIP_NOT_ENOUGH_DATA, nullptr, 0);
    const u8* path = r.bytes(static_cast<std::size_t>(path_words) * 2);
    // The path must fill the rest of the request exactly; too few or leftover bytes are both
    // refused.
    if (path == nullptr || r.left() != 0)
        return refuse(SVC_FORWARD_OPEN, EXT_SEGMENT, t, CIP_CONNECTION_FAILURE, out, room);
    static_assert(kOpenHead == 36);

    OpenPath app;
    if (!parse_open_path(path, static_cast<std::size_t>(path_words) * 2, &app))
        return refuse(SVC_FORWARD_OPEN, EXT_SEGMENT, t, CIP_CONNECTION_FAILURE, out, room);
    u16 ext = 0;
    // Trigger 0x01 is cyclic and 0x11 change of state, both accepted; 0x21 is refused.
    if ((trigger & 0x0F) != 1 || (trigger & 0x70) > 0x10) {
        ext = EXT_TRANSPORT_TRIGGER;  // class 1, cyclic or change of state
    } else if (app.o2t != kConsumedInstance || app.t2o != kProducedInstance) {
        ext = EXT_APPLICATION_PATH;
    } else if (((o2t_params >> 13) & 3) != kTypePointToPoint || ((t2o_params >> 13) & 3) != kTypePointToPoint ||
               multiplier > 7) {
        ext = EXT_NETWORK_PARAMETER;
    } else if ((o2t_params & 0x1FF) != kO2TSize) {
        ext = EXT_O2T_SIZE;
    } else if ((t2o_params & 0x1FF) != kT2OSize) {
        ext = EXT_T2O_SIZE;
    } else if (o2t_rpi == 0 || t2o_rpi == 0) {
        ext = EXT_RPI;
    } else if (g_conn.open) {
        ext = g_conn.triad == t ? EXT_DUPLICATE : EXT_OWNERSHIP_CONFLICT;
    }
    if (ext != 0) return refuse(SVC_FORWARD_OPEN, ext, t, CIP_CONNECTION_FAILURE, out, room);
    if (app.has_config) {
        u8 general = 0;
        u16 extended = 0;
        // Runs before the connection exists, so the application can still turn it down. Without a
        // data segment in the path the hook gets a null pointer and length 0.
        const int refused = hooks().cfg_asm_process == nullptr
                                ? 0
                                : hooks().cfg_asm_process(app.config, app.data, app.data_len, &general, &extended);
        // A hook that refuses but leaves the general status at 0 must not produce a success reply,
        // so a connection failure is put in.
        if (refused != 0)
            return refuse(SVC_FORWARD_OPEN, extended, t, general != 0 ? general : u8{CIP_CONNECTION_FAILURE}, out,
                          room);
    }

    g_conn = Connection{};
    g_conn.open = true;
    g_conn.triad = t;
    g_conn.o2t_id = ++g_next_target_id;
    g_conn.t2o_id = t2o_id;
    g_conn.o2t_api_us = round_up(o2t_rpi);
    g_conn.t2o_api_us = round_up(t2o_rpi);
    // Based on the rounded O->T interval: 20,000 us with multiplier 1 gives 20 * 8 = 160 ms.
    g_conn.timeout_ms = g_conn.o2t_api_us / 1000 * (4u << multiplier);
    g_conn.trigger = trigger;
    // T->O goes to the originator: a socket address item may move the port, and names another host
    // in vain.
    g_conn.peer = origin.peer;
    g_conn.port = origin.t2o_port != 0 ? origin.t2o_port : config().io_port;
    set_ns(LED_ONLINE);

    std::size_t n = write_reply_head(out, room, SVC_FORWARD_OPEN, CIP_OK, nullptr, 0);
    Writer w(out + n, room - n);
    w.le<u32>(g_conn.o2t_id);
    w.le<u32>(g_conn.t2o_id);
    w.le<u16>(t.serial);
    w.le<u16>(t.vendor);
    w.le<u32>(t.originator);
    w.le<u32>(g_conn.o2t_api_us);
    w.le<u32>(g_conn.t2o_api_us);
    w.le<u8>(0);
    w.le<u8>(0);
    return n != 0 && w.ok() ? n + w.pos() : 0;
}

std::size_t forward_close(const RequestOrigin&, const u8* data, std::size_t len, u8* out, std::size_t room) {
    Reader r(data, len);
    r.skip(2);
    Triad t;
    t.serial = r.le<u16>();
    t.vendor = r.le<u16>();
    t.originator = r.le<u32>();
    const u8 words = r.le<u8>();
    r.skip(1);
    if (!r.ok() || len < kCloseHead)
        return write_reply_head(out, room, SVC_FORWARD_CLOSE, CIP_NOT_ENOUGH_DATA, nullptr, 0);
    // The path only has to be present in full; its contents are not compared, as the triad picks
    // the connection.
    if (r.bytes(static_cast<std::size_t>(words) * 2) == nullptr)
        return refuse(SVC_FORWARD_CLOSE, EXT_SEGMENT, t, CIP_CONNECTION_FAILURE, out, room);
    if (!g_conn.open || !(g_conn.triad == t))
        return refuse(SVC_FORWARD_CLOSE, EXT_NOT_FOUND, t, CIP_CONNECTION_FAILURE, out, room);
    close_connection(LED_NO_CONNECTION);
    std::size_t n = write_reply_head(out, room, SVC_FORWARD_CLOSE, CIP_OK, nullptr, 0);
    Writer w(out + n, room - n);
    w.le<u16>(t.serial);
    w.le<u16>(t.vendor);
    w.le<u32>(t.originator);
    w.le<u8>(0);
    w.le<u8>(0);
    return n != 0 && w.ok() ? n + w.pos() : 0;
}

// Unlike close_connection this does not report to the LED hook, and the application must declare
// its outputs valid again.
void io_target_reset() {
    g_conn = Connection{};
    g_app_valid = false;
}

void io_target_process(u32 elapsed_ms) {
    if (!g_conn.open) return;
    g_conn.idle_ms += elapsed_ms;
    // Comes before production, so nothing is sent once the originator has gone silent for too
    // long.
    if (g_conn.idle_ms >= g_conn.timeout_ms) {
        close_connection(LED_TIMEOUT);
        return;
    }
    g_conn.produce_ms += elapsed_ms;
    const u32 api_ms = g_conn.t2o_api_us / 1000;
    if (g_conn.produce_ms >= api_ms) {
        // Keeps the remainder so the period does not drift, but drops it when a whole further
        // period was missed, which avoids a burst.
        g_conn.produce_ms = g_conn.produce_ms - api_ms >= api_ms ? 0 : g_conn.produce_ms - api_ms;
        produce_to_originator();
    }
}

bool io_target_on_data(u32 address, const u8* data, std::size_t len) {
    Reader r(data, len);
    if (r.le<u16>() != 2 || r.le<u16>() != CPF_SEQUENCED_ADDRESS || r.le<u16>() != 8) return false;
    const u32 id = r.le<u32>();
    r.le<u32>();
    // False leaves the datagram unclaimed; from here on true is returned even when the data is not
    // used.
    if (!r.ok() || !g_conn.open || id != g_conn.o2t_id || address != g_conn.peer) return false;
    if (r.le<u16>() != CPF_CONNECTED_DATA || r.le<u16>() != kO2TSize || r.left() != kO2TSize) return true;
    const u16 count = r.le<u16>();
    const u32 header = r.le<u32>();
    const u8* payload = r.bytes(kO2TSize - 6);
    // Reset before the repeat test: repeated data keeps the connection alive although it is not
    // written again.
    g_conn.idle_ms = 0;
    if (g_conn.have_count && count == g_conn.o2t_count) return true;  // a repeat of the last data
    g_conn.have_count = true;
    g_conn.o2t_count = count;
    g_conn.run = (header & 1) != 0;
    // In idle mode, or before the application is ready, the assembly keeps its last contents. The
    // count and run flag are already updated.
    if (!g_conn.run || !g_app_valid) return true;
    u16 words = 0;
    u8* target = hooks().get_asm_ptr != nullptr ? hooks().get_asm_ptr(kConsumedInstance, &words) : nullptr;
    // The assembly must be 50 words (50 * 2 + 6 = 106), which also bounds the copy below to the
    // payload.
    if (target == nullptr || words * 2 + 6 != kO2TSize) return true;
    std::memcpy(target, payload, static_cast<std::size_t>(words) * 2);
    if (hooks().asm_data_wrote != nullptr) hooks().asm_data_wrote(kConsumedInstance);
    return true;
}

}  // namespace eip

using namespace eip;

void eips_iomsg_outputs_valid(u16 instance) {
    if (instance == kConsumedInstance) g_app_valid = true;
}

// Tells whether the originator is connected and in run mode; it does not look at g_app_valid.
bool eips_iomsg_outputs_active(u16 instance) { return instance == kConsumedInstance && g_conn.open && g_conn.run; }

void eips_iomsg_produce(u16 instance) {
    // Change-of-state connections produce at once; cyclic ones keep their period.
    if (instance == kProducedInstance && g_conn.open && (g_conn.trigger & 0x70) == 0x10) {
        // Restarts the period, so the next cyclic datagram follows a full interval after this one.
        g_conn.produce_ms = 0;
        produce_to_originator();
    }
}

EipsIoInfo eips_iomsg_info() {
    EipsIoInfo info;
    info.open = g_conn.open;
    info.t2o_api_us = g_conn.t2o_api_us;
    info.peer = g_conn.peer;
    return info;
}
