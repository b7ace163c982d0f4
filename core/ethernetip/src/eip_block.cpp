// The EtherNet/IP block: its entries, task "EIP" that (re)starts and runs the stack, and the engine
// side that copies the mapped words and shows the connection states after every cycle.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "access/rights.h"
#include "access/security_services.h"
#include "blockgen/EthernetIP.h"
#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"
#include "kernel/task_table.h"
#include "model/instances.h"
#include "model/texts.h"
#include "param/seams.h"
#include "strings/unicode.h"

namespace {

// Connection numbers run from 1 to 11 and double as socket entry numbers; the state array holds
// number n at index n - 1.
constexpr int kConnections = 11;
constexpr u8 kFullConfiguration = PERMISSION_FULL_CONFIGURATION;
constexpr u8 kCommit = 0;  // non-volatile write: committed

enum Rule : u16 {
    RULE_SERVER = 0,
    RULE_CLIENT_IO = 1,
    RULE_CLIENT_TAGS = 2,
    RULE_CLIENT = 3,
    RULE_CLIENT_IO_OR_PAGE = 4,
    RULE_PAGE = 5,
    RULE_SERVER_PAGE = 6,
    RULE_MULTICAST = 7,
    RULE_EXPLICIT = 8,
    RULE_IDENTITY = 9,
    RULE_CONNECTION = 10,
    RULE_SERVER_ADDRESS = 11,
    RULE_EXPLICIT_SETTING = 12,
    RULE_SERVICE_CODE = 13,
    RULE_DATA = 14,
    RULE_DESTINATION = 15,
    RULE_RESET = 16,
    RULE_SEND = 17,
};
constexpr u8 kServiceGetAttribute = 0, kServiceGetIdentity = 2;
// Effects puts this in place of an address that does not parse (a private address).
constexpr const char* kDefaultAddress = "192.168.111.223";

// Shared by task "EIP" and the engine side, with stack as the handover: the restart fills in the
// address, buffers and word count before it stores 1, and the engine side touches the buffers only
// after it has read 1.
struct State {
    std::atomic<u8> stack{0};  // 0 restart pending, 1 running
    SEM_ID wake = nullptr;
    bool spawned = false;
    u32 address = 0;
    u8* outputs = nullptr;  // words sent to the scanner
    u8* inputs = nullptr;   // words received from it
    u16 words = 0;
    u8 connection[kConnections] = {};
};
State g_state;

EthernetIP_ram_t* ram() {
    return reinterpret_cast<EthernetIP_ram_t*>(exe_get_RAM_data(make_block_key(EthernetIP_CLASS_ID, 0)));
}
EthernetIP_nv_t* nv() {
    return reinterpret_cast<EthernetIP_nv_t*>(exe_get_nv_data(make_block_key(EthernetIP_CLASS_ID, 0)));
}

template <std::size_t N>
void set_text(char16be (&field)[N], const char* text) {
    unicode_ncopyFromAscii(field, text, static_cast<u16>(N - 1));
}

// Copies the class text for the current language, stored as big-endian 16-bit units, cutting it to
// N - 1 units plus the terminator. A null text leaves the field empty.
template <std::size_t N>
void set_not_connected(char16be (&field)[N]) {
    const u8* text = class_text(class_index(EthernetIP_CLASS_ID), EthernetIP_text::not_connected, current_language());
    std::size_t n = 0;
    for (; text != nullptr && n + 1 < N && load_be<u16>(text + 2 * n) != 0; ++n) field[n] = load_be<u16>(text + 2 * n);
    field[n] = 0;
}

template <std::size_t N>
void set_address(char16be (&field)[N], u32 address) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    set_text(field, text);
}

// Without a dhcp_selected hook the address counts as fixed; with DHCP selected but no dhcp_leased
// hook, the lease counts as still missing.
bool dhcp_waiting() {
    const EthernetIPHooks& h = ethernetip_hooks();
    return h.dhcp_selected != nullptr && h.dhcp_selected() && (h.dhcp_leased == nullptr || !h.dhcp_leased());
}

// The previous mode's connections are closed before the sockets go.
void close_clients() {
    // eips_get_mode still gives the old mode here, because restart_stack calls eips_init with the
    // new one only afterwards.
    if (eips_get_mode() == EIP_MODE_CLIENT_IO) eipc_io_disconnect();
    if (eips_get_mode() == EIP_MODE_CLIENT_TAGS) eipc_logix_io_disconnect(0);
}

void select_buffers(u8 mode) {
    if (mode == EIP_MODE_CLIENT_IO) {
        g_state.outputs = eipc_io_get_asm(0, 1);
        g_state.inputs = eipc_io_get_asm(0, 0);
        g_state.words = 50;
    } else if (mode == EIP_MODE_CLIENT_TAGS) {
        // The direction argument runs opposite to the I/O client's: here 0 is the written words
        // and 1 the read words, while eipc_io_get_asm takes 1 for produced and 0 for consumed.
        g_state.outputs = eipc_logix_io_get_asm(0, 0);
        g_state.inputs = eipc_logix_io_get_asm(0, 1);
        g_state.words = kEipcMaxTags;
    } else {
        g_state.outputs = eips_userobj_get_asm(0, 0);
        g_state.inputs = eips_userobj_get_asm(1, 0);
        g_state.words = 50;
    }
}

// Runs only in task "EIP", so the sockets are closed and the stack is set up between its rounds,
// not during one.
void restart_stack(EthernetIP_ram_t* r, const EthernetIP_nv_t* n) {
    if (ethernetip_hooks().set_led != nullptr) ethernetip_hooks().set_led(kEipStatusLed, kEipLedOff);
    EthernetIP_explicit_reset();
    // The first engine cycle after the restart sees this value and skips the data copy; the end of
    // that cycle replaces it with the LED state, and copying can start from the next.
    r->net_status = eip::LED_INITIALISING;
    const u8 mode = n->mode;
    close_clients();
    eips_usersock_close_all_sockets();
    eips_init(mode);
    g_state.address = eips_usersock_getOurIPAddr();
    // Clears the request that led here; left set, it would make the next engine cycle ask for
    // another restart. It also makes the connection settings available again in
    // EthernetIP_AvailAlt.
    r->reset_comms = 0;
    select_buffers(mode);
    for (auto* text : {&r->ucmm, &r->implicit_io, &r->multicast, &r->explicit1, &r->explicit2})
        set_not_connected(*text);
    // Must stay last: from here on the engine side uses the buffers chosen above.
    g_state.stack.store(1);
}

// With no hook installed every text passes, so EthernetIP_Effects then leaves addresses as
// entered.
bool valid_address(const char16be* text) {
    const auto check = ethernetip_hooks().valid_address;
    return check == nullptr || check(text);
}

// Gives 0 for a text that does not parse as well as for the all-zero address; show_connections
// shows both as not connected.
u32 server_address() {
    const EthernetIP_nv_t* n = nv();
    char text[20];
    unicode_ncopytoAscii(text, n->server_address, sizeof text - 1);
    text[sizeof text - 1] = 0;
    u32 address = 0;
    return eipc_common_set_ipaddress(text, &address) ? address : 0;
}

// The peer an entry shows: the stream's peer, or for the implicit connection the scanner (Server),
// the target (Client (IO)), or the multicast group it produces to.
void show_connections(EthernetIP_ram_t* r) {
    const bool client_io = eips_get_mode() == EIP_MODE_CLIENT_IO;
    for (int n = 1; n <= kConnections; ++n) {
        // Entry 2 is the implicit connection. In Client (IO) mode its state comes from the I/O
        // client instead of the socket table.
        const bool alive = n == 2 && client_io ? eipc_io_get_connection_status(0) : eips_usersock_getSockStatus(n) >= 0;
        g_state.connection[n - 1] = alive ? 2 : 1;
    }
    struct Shown {
        char16be (*text)[16];
        int entry;
    };
    // Entries 4 and 5 are the first two TCP entries; later ones appear only in the connection
    // array.
    const Shown shown[] = {{&r->ucmm, 1}, {&r->implicit_io, 2}, {&r->explicit1, 4}, {&r->explicit2, 5}};
    u32 group = 0;
    for (const Shown& s : shown) {
        // For entry 2 this value is replaced below in either mode, since its peer comes from the
        // I/O connection.
        u32 peer = g_state.connection[s.entry - 1] == 2 ? eips_usersock_getSockIPAddr(s.entry) : 0;
        if (s.entry == 2 && client_io) {
            const EipcIoInfo io = eipc_client_ioInfo();
            peer = io.open ? server_address() : 0;
            group = io.open ? io.t2o_address : 0;
        } else if (s.entry == 2) {
            const EipsIoInfo io = eips_iomsg_info();
            peer = io.open ? io.peer : 0;
        }
        if (peer != 0)
            set_address(*s.text, peer);
        else
            set_not_connected(*s.text);
    }
    // group is set only by an open Client (IO) connection, so the other modes show the multicast
    // field as not connected.
    if (group != 0)
        set_address(r->multicast, group);
    else
        set_not_connected(r->multicast);
}

}  // namespace

// The RAM is cleared before the defaults go in, so a default that lives there survives. The
// references and tags are emptied last and so end up blank whatever the defaults hold.
void EthernetIP_cold_start(u8, u8* ram_bytes, u8* nv_bytes, u8) {
    std::memset(ram_bytes, 0, EthernetIP_RAM_BYTES);
    apply_param_defaults(EthernetIP_CLASS_ID, 0, EthernetIP_defaults, EthernetIP_defaults_count);
    auto* n = reinterpret_cast<EthernetIP_nv_t*>(nv_bytes);
    for (be32& ref : n->input_ref) ref = CISP_NONE;
    for (be32& ref : n->output_ref) ref = CISP_NONE;
    for (char16be& c : n->input_tag) c = 0;
    for (char16be& c : n->output_tag) c = 0;
}

// A start or configuration call only marks the restart and makes sure the semaphore exists; the
// task is spawned by a later ordinary call. If the spawn fails, spawned stays false and the next
// call tries again.
void EthernetIP_execute(u8 mode, u8*, u8*, u8*, u8) {
    if ((mode & (FBLOCK_MODE_START | FBLOCK_MODE_CONFIG)) != 0) {
        g_state.stack.store(0);
        if (g_state.wake == nullptr) g_state.wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        return;
    }
    if (!g_state.spawned && g_state.wake != nullptr) {
        g_state.spawned = taskSpawn(task_table::kEthernetIP, EthernetIP_stack_run_task, 0) != ERROR;
    }
}

// One pass of task "EIP". During lockdown, or without the block's data, it does nothing and a
// pending restart stays pending.
void EthernetIP_stack_step() {
    EthernetIP_ram_t* r = ram();
    EthernetIP_nv_t* n = nv();
    if (r == nullptr || n == nullptr || instrument_in_lockdown()) return;
    const u32 address = eips_usersock_getOurIPAddr();
    // Compared only while running, because a pending restart reads the address afresh anyway.
    if (g_state.stack.load() == 1 && address != g_state.address) {
        const u32 o = g_state.address;
        std::printf("\nEIP (%03u.%03u.%03u.%03u) - Applying new address found (%03u.%03u.%03u.%03u)\n", o >> 24,
                    (o >> 16) & 0xFF, (o >> 8) & 0xFF, o & 0xFF, address >> 24, (address >> 16) & 0xFF,
                    (address >> 8) & 0xFF, address & 0xFF);
        g_state.stack.store(0);
    }
    // Restarts asked for by configuration, by reset_comms and by an address change all meet here.
    if (g_state.stack.load() == 0) restart_stack(r, n);
    // The stack is already set up but gets no rounds until there is a lease. If the lease changes
    // the address, the comparison above restarts the stack on it.
    if (dhcp_waiting()) return;
    eips_execute();
    eips_execute();
}

void EthernetIP_stack_run_task(std::intptr_t) {
    for (;;) {
        // The semaphore is binary, so several gives during one pass lead to just one more pass. A
        // failed take ends the task.
        if (semTake(g_state.wake, WAIT_FOREVER) != OK) return;
        EthernetIP_stack_step();
    }
}

// The engine side, run after the cycle. While a restart is pending it only wakes the task, since
// the buffers may be about to change.
void EthernetIP_sever_execute(u8) {
    EthernetIP_ram_t* r = ram();
    if (r == nullptr || g_state.stack.load() != 1) {
        if (g_state.wake != nullptr) semGive(g_state.wake);
        return;
    }
    if (r->reset_comms != 0) g_state.stack.store(0);
    // Takes the lock without waiting: if it is held elsewhere, this cycle leaves out the copy
    // instead of stalling the engine, and the next one tries again.
    if (r->net_status != eip::LED_INITIALISING && eips_takeDataCacheLock(false)) {
        if (!instrument_in_lockdown()) {
            EthernetIP_update_cache(1, g_state.outputs, g_state.words);
            EthernetIP_update_cache(0, g_state.inputs, g_state.words);
        }
        eips_giveDataCacheLock();
    }
    show_connections(r);
    if (eips_is_server_mode()) {
        const EipsIoInfo io = eips_iomsg_info();
        r->io_type = io.io_type;
        // Microseconds to milliseconds: 20000 becomes 20. A closed connection shows 0.
        r->rpi = io.open ? static_cast<i32>(io.t2o_api_us / 1000) : 0;
    } else {
        EthernetIP_explicit_step(r);
    }
    r->net_status = eips_usersys_get_nsLed();
    r->io_status = eips_usersys_get_ioLed();
    r->tag_status = eips_usersys_get_tagLed();
    r->tag_read_state = eips_usersys_get_tagReadLed();
    r->tag_write_state = eips_usersys_get_tagWriteLed();
    // Given last, so the task is woken for its next rounds once this cycle's data and states are
    // in place.
    if (g_state.wake != nullptr) semGive(g_state.wake);
}

// A number outside 1 to 11 answers 1, the same as a connection that is not up.
u8 EthernetIP_get_connection_status(int n) {
    return n >= 1 && n <= kConnections && g_state.connection[n - 1] == 2 ? 2 : 1;
}

// Answers 1 only if the rule holds in the block's present state and the connection also has full
// configuration permission. RULE_RESET and RULE_SEND have no case of their own, so the permission
// alone decides for them.
u8 EthernetIP_AvailAlt(u16 rule, u8* ram_bytes, u8* nv_bytes, u8, u8 connection) {
    const auto* r = reinterpret_cast<const EthernetIP_ram_t*>(ram_bytes);
    const auto* n = reinterpret_cast<const EthernetIP_nv_t*>(nv_bytes);
    const u8 mode = n->mode;
    // There is no local display here: nothing is shown only while its page is.
    constexpr bool kPageShown = false;
    bool ok = true;
    switch (rule) {
        case RULE_SERVER: ok = mode == EIP_MODE_SERVER; break;
        case RULE_CLIENT_IO: ok = mode == EIP_MODE_CLIENT_IO; break;
        case RULE_CLIENT_TAGS: ok = mode == EIP_MODE_CLIENT_TAGS; break;
        case RULE_CLIENT: ok = mode != EIP_MODE_SERVER; break;
        case RULE_CLIENT_IO_OR_PAGE: ok = mode == EIP_MODE_CLIENT_IO || kPageShown; break;
        case RULE_PAGE: ok = kPageShown; break;
        case RULE_SERVER_PAGE: ok = mode == EIP_MODE_SERVER && kPageShown; break;
        // Asks for the mode the stack is running in, whereas the other rules use the configured
        // mode; the two differ between a mode change and the restart that applies it.
        case RULE_MULTICAST: ok = eips_get_mode() == EIP_MODE_CLIENT_IO && eipc_client_ioInfo().t2o_address != 0; break;
        case RULE_EXPLICIT: ok = mode != EIP_MODE_SERVER && r->service_code != kServiceGetIdentity; break;
        case RULE_IDENTITY: ok = mode != EIP_MODE_SERVER && r->service_code == kServiceGetIdentity; break;
        case RULE_CONNECTION:
        // Held back from a reset request until restart_stack has cleared it.
        case RULE_SERVER_ADDRESS: ok = r->reset_comms == 0; break;
        case RULE_EXPLICIT_SETTING:
        case RULE_SERVICE_CODE:
        // While send is set the request's settings stay fixed, so they cannot change under a
        // request in progress.
        case RULE_DESTINATION: ok = r->send == 0; break;
        case RULE_DATA: ok = r->send == 0 && r->service_code != kServiceGetAttribute; break;
        default: break;
    }
    if (!ok) return 0;
    return connection_write_permitted(connection, kFullConfiguration) ? 1 : 0;
}

// Follow-up changes for three of the rules; the others pass through and also answer 1.
u8 EthernetIP_Effects(u16 rule, u8* ram_bytes, u8* nv_bytes, u8, u8) {
    auto* r = reinterpret_cast<EthernetIP_ram_t*>(ram_bytes);
    auto* n = reinterpret_cast<EthernetIP_nv_t*>(nv_bytes);
    if (rule == RULE_SERVICE_CODE) r->data = 0.0f;
    if (rule == RULE_DESTINATION && !valid_address(r->destination)) set_text(r->destination, kDefaultAddress);
    if (rule == RULE_SERVER_ADDRESS && !valid_address(n->server_address)) {
        // Zeroed in full because all 16 characters are committed, which also overwrites the tail
        // of a longer old text. The server address is non-volatile and goes through nv_commit,
        // while the destination above is in RAM and is written directly.
        char16be text[16] = {};
        set_text(text, kDefaultAddress);
        nv_commit(reinterpret_cast<u8*>(n->server_address), reinterpret_cast<const u8*>(text), sizeof text, kCommit);
    }
    return 1;
}

void ethernetip_reset_state() {
    eips_usersock_close_all_sockets();
    g_state.stack.store(0);
    g_state.spawned = false;
    // With no semaphore and spawned false, the next start call creates a new semaphore and a later
    // call spawns the task again.
    g_state.wake = nullptr;
    g_state.address = 0;
    g_state.outputs = g_state.inputs = nullptr;
    g_state.words = 0;
    // Leaves the cache lock free, so the next engine cycle's take can succeed.
    eips_giveDataCacheLock();
}
