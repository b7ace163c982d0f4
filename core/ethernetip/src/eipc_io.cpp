// The I/O client: one class-1 connection to the target, opened over a UCMM connection that is
// kept up, reopened every second until it runs, and fed with the block's words as the target's
// data arrive.
#include <array>

#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"

namespace {

// Keeps one I/O connection running through two timers. The connect timer repeats the attempt to
// reach the target until the UCMM connection stands; then the open timer asks for the I/O
// connection every second until the I/O LED byte says online. State reports from the kit drive
// both: a closed session starts again at connect, a lost I/O connection at the open timer. The
// data arrays are handed to the kit by pointer, so they live in the one static client.
constexpr u32 kIoFirstConnectSeconds = 1;
constexpr u32 kIoConnectSeconds = 10;
constexpr u32 kOpenSeconds = 1;
constexpr std::size_t kDataBytes = 500;
constexpr std::size_t kConfigBytes = 400;
constexpr u8 kPriorityBits[] = {0, 4, 8, 12};  // Low, High, Scheduled, Urgent
constexpr u8 kPointToPoint = 0x40, kMulticast = 0x20;

struct IoClient {
    EipcIoSettings settings;
    u16 handle = EIPC_NO_HANDLE;
    u8 ucmm_state = EIPC_UCMM_CLOSED;
    u16 connect_timer = EIPS_NO_TIMER;
    u16 open_timer = EIPS_NO_TIMER;
    std::array<u8, kDataBytes> consumed{};
    std::array<u8, kDataBytes> produced{};
    std::array<u8, kConfigBytes> config{};
};

IoClient g_io;

// The LED byte is the only record of the I/O connection's state; eipc_io_state_changed writes it
// and the reopening depends on it.
bool online() { return eips_usersys_get_ioLed() == eip::LED_ONLINE; }

void connect() {
    eipc_client_disconnect(g_io.handle);
    g_io.ucmm_state = EIPC_UCMM_CLOSED;
    // Armed before the attempt, so a target that cannot be reached or never answers is tried again
    // after 10 seconds.
    eipc_common_modify_timer(g_io.connect_timer, kIoConnectSeconds);
    g_io.handle = eipc_client_connectToServer(g_io.settings.address);
    if (g_io.handle != EIPC_NO_HANDLE) g_io.ucmm_state = EIPC_UCMM_CONNECTING;
}

void io_connect_expired(u16) { connect(); }

void open_expired(u16) {
    // Returning without arming the timer again is what ends the repetition once the connection
    // runs or the session is gone.
    if (g_io.ucmm_state != EIPC_UCMM_ESTABLISHED || online()) return;
    const EipcIoSettings& s = g_io.settings;
    EipcIoParams p;
    p.produced = g_io.produced.data();
    // A size setting beyond the array is cut to it: 600 becomes 500, so the kit is never given
    // more than the buffer holds.
    p.produced_size = std::min<u16>(s.produced_size, kDataBytes);
    p.produced_instance = s.produced_instance;
    p.consumed = g_io.consumed.data();
    p.consumed_size = std::min<u16>(s.consumed_size, kDataBytes);
    p.consumed_instance = s.consumed_instance;
    p.config = g_io.config.data();
    p.config_size = std::min<u16>(s.config_size, kConfigBytes);
    p.config_instance = s.config_instance;
    p.rpi_us = s.rpi_us;
    // The mask keeps the index inside the four entries: a setting of 5 selects entry 1, which is
    // 4.
    p.priority_bits = kPriorityBits[s.priority & 3];
    p.t2o_type_bits = s.connection_type == 1 ? kMulticast : kPointToPoint;
    eipc_client_openIOConnection(g_io.handle, p);
    eipc_common_modify_timer(g_io.open_timer, kOpenSeconds);
}

}  // namespace

void eipc_io_init_server(const EipcIoSettings& settings) {
    g_io = IoClient{};
    g_io.settings = settings;
    // The state is reset before this test, so an inactive client holds no handle and has no timers
    // of its own.
    if (!settings.active) return;
    g_io.connect_timer = eipc_common_get_new_timer(io_connect_expired);
    g_io.open_timer = eipc_common_get_new_timer(open_expired);
    eips_usersys_ioLedUpdate(eip::LED_NO_CONNECTION);
    eipc_common_modify_timer(g_io.connect_timer, kIoFirstConnectSeconds);
}

// Run mode is the instrument's only mode: the target is told so in every production.
void eipc_io_process() {
    if (g_io.handle != EIPC_NO_HANDLE) eipc_client_setRunMode(g_io.handle, true);
}

void eipc_io_state_changed(u16 handle, u8 state) {
    if (!g_io.settings.active || handle != g_io.handle) return;
    eips_usersys_ioLedUpdate(state);
    // A refused or lost connection is opened again while the session stands.
    if (state != eip::LED_ONLINE && g_io.ucmm_state == EIPC_UCMM_ESTABLISHED)
        eipc_common_modify_timer(g_io.open_timer, kOpenSeconds);
}

void eipc_io_ucmm_state_changed(u16 handle, u8 state) {
    if (!g_io.settings.active || handle != g_io.handle) return;
    g_io.ucmm_state = state;
    if (state == EIPC_UCMM_CLOSED) {
        // Reconnects at once; the 10-second wait applies only if this attempt fails too.
        connect();
    } else if (state == EIPC_UCMM_ESTABLISHED) {
        eipc_common_modify_timer(g_io.connect_timer, 0);
        eipc_common_modify_timer(g_io.open_timer, kOpenSeconds);
    }
}

void eipc_io_new_consume_data(u16 handle, u8 flag) {
    // Production follows the target's pace: new output data are announced when its data arrive,
    // and a zero flag announces nothing.
    if (handle == g_io.handle && flag != 0) eipc_client_newProduceData(handle);
}

u8* eipc_io_get_asm(int connection, int direction) {
    if (connection != 0) return nullptr;
    return direction == 1 ? g_io.produced.data() : g_io.consumed.data();
}

bool eipc_io_get_connection_status(int connection) {
    return connection == 0 && g_io.handle != EIPC_NO_HANDLE && online();
}

void eipc_io_disconnect() {
    // The I/O connection is closed before the UCMM connection it was opened over. Stopping both
    // timers then keeps the client down until the next init.
    eipc_client_closeIOConnection(g_io.handle);
    eipc_client_disconnect(g_io.handle);
    eipc_common_modify_timer(g_io.connect_timer, 0);
    eipc_common_modify_timer(g_io.open_timer, 0);
    g_io.handle = EIPC_NO_HANDLE;
    g_io.ucmm_state = EIPC_UCMM_CLOSED;
}
