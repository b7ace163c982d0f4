// The block's entries: cold start, the configuration-cycle set-up, the rules and the station name
// rule of "Device".
#include <algorithm>
#include <cstring>
#include <iterator>

#include "access/rights.h"
#include "board/ticks.h"
#include "dua_internal.h"
#include "kernel/task_table.h"
#include "model/instances.h"
#include "param/rules.h"
#include "param/seams.h"
#include "profinet_internal.h"

namespace profinet_detail {

namespace {
// Connects the block to the rest of the instrument: it prepares the stored parameters, starts the
// device task once per power-up and decides which writes are accepted. A new station name is
// checked after it has been stored; a good one raises a flag that the device cycle turns into a
// restart, a bad one is replaced by the last good name. The block's run-time state lives in one
// heap object reached through state(), which the device cycle and the user-layer functions share.
ProfinetHooks g_hooks;
BlockState* g_state = new BlockState;
}  // namespace

BlockState& state() { return *g_state; }
const ProfinetHooks& hooks() { return g_hooks; }

ProfinetIO_ram_t* ram() {
    return reinterpret_cast<ProfinetIO_ram_t*>(exe_get_RAM_data(make_block_key(ProfinetIO_CLASS_ID, 0)));
}
ProfinetIO_nv_t* nv() {
    return reinterpret_cast<ProfinetIO_nv_t*>(exe_get_nv_data(make_block_key(ProfinetIO_CLASS_ID, 0)));
}

// Keeps the low 8 bits of each 16-bit character and stops at the first zero or after 31
// characters, so out is terminated in either case.
void deviceName(char* out) {
    const ProfinetIO_nv_t* n = nv();
    u8 i = 0;
    for (; i + 1 < kDeviceChars && n->device[i].get() != 0; ++i) out[i] = static_cast<char>(n->device[i].get());
    out[i] = '\0';
}

void writeDevice(const char* name) {
    ProfinetIO_nv_t* n = nv();
    // Each character becomes two big-endian bytes, 'A' being 00 41. The array starts as zeros and
    // is written whole, so a shorter name leaves nothing of a longer one behind.
    u8 bytes[2 * kDeviceChars] = {};
    for (u8 i = 0; i + 1 < kDeviceChars && name[i] != '\0'; ++i) bytes[2 * i + 1] = static_cast<u8>(name[i]);
    // No lock is taken here; ProfinetIO_change_device_name, which runs for the stack, holds DbLock
    // around the call.
    nv_commit(reinterpret_cast<u8*>(n->device), bytes, sizeof bytes, 0);
}

// Waits without a time limit; the destructor gives the semaphore back on whichever path the scope
// is left.
DbLock::DbLock() { semTake(g_ParameterDBSem, WAIT_FOREVER); }
DbLock::~DbLock() { semGive(g_ParameterDBSem); }

}  // namespace profinet_detail

using namespace profinet_detail;

namespace {

SEM_ID g_PTI_ms_timer = nullptr;  // the stack's millisecond timer, given from the processor tick

// Giving a semaphore does not block, which suits a tick hook. As the semaphore is binary, ticks
// the stack has not yet taken merge into one.
void msTick() { semGive(g_PTI_ms_timer); }

// The tick table is filled once per power-up and never emptied, so the hook goes in once.
bool installMsTimer() {
    static bool installed = false;
    if (installed) return true;
    // The semaphore has to exist before the hook goes in, because the next tick may already give
    // it.
    g_PTI_ms_timer = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    installed = g_PTI_ms_timer != nullptr && sysQuillmerePtiHookAdd(msTick) == 0;
    return installed;
}

void deviceTask(std::intptr_t configuration) { DuaMain(reinterpret_cast<DuaDeviceConfiguration*>(configuration)); }

// Once after power-up, in a configuration cycle.
void setUp(ProfinetIO_ram_t* r) {
    BlockState& s = state();
    s.nameChanged.store(0);
    s.addressChanged.store(0);
    deviceName(s.lastName);
    DuaReleaseBuffer(g_DuaDeviceConfiguration);
    std::fill(std::begin(r->name), std::end(r->name), char16be{u16{0}});
    std::fill(std::begin(r->mac), std::end(r->mac), char16be{u16{0}});
    std::fill(std::begin(r->ip_address), std::end(r->ip_address), char16be{u16{0}});
    std::memset(r->module_state, 0, sizeof r->module_state);
    // Set before the early returns below, so a set-up that finds no interface, timer or task is
    // not repeated each cycle.
    s.configured = 1;
    // Without an interface the stack has no network: no timer and no task.
    if (HW_getInterfaceName()[0] == '\0') return;
    if (!installMsTimer()) return;
    if (taskSpawn(task_table::kProfinetDevice, deviceTask,
                  reinterpret_cast<std::intptr_t>(&g_DuaDeviceConfiguration)) == ERROR) {
        return;
    }
    // Set only once the task exists; until then ProfinetIO_device_execute returns at once and
    // posts no events.
    s.started = 1;
}

}  // namespace

void profinet_set_hooks(const ProfinetHooks& h) { g_hooks = h; }
const ProfinetHooks& profinet_hooks() { return g_hooks; }

// The state object is replaced and not cleared, since its atomics make it unassignable. A
// reference taken from state() earlier is invalid afterwards.
void profinet_reset_state() {
    delete g_state;
    g_state = new BlockState;
    DuaReset();
}

// Accepts 1 to 31 characters. Refused are a hyphen at either end, "port-" at any position, as in
// "port-001", and names made of dots alone; "line-1.pump" passes. For an empty name both strspn
// and n are 0, so the last line refuses it.
bool profinet_name_acceptable(const char* name) {
    const std::size_t n = std::strlen(name);
    if (n >= kDeviceChars) return false;
    if (n > 0 && (name[0] == '-' || name[n - 1] == '-')) return false;
    if (std::strstr(name, "port-") != nullptr) return false;
    return std::strspn(name, ".") != n;  // dots only, or empty
}

void ProfinetIO_cold_start(u8, u8*, u8*, u8 instance) {
    apply_param_defaults(ProfinetIO_CLASS_ID, instance, ProfinetIO_defaults, ProfinetIO_defaults_count);
    // Read after the defaults are applied, so that ProfinetIO_Effects has a name to fall back on
    // from the start.
    deviceName(state().lastName);
}

void ProfinetIO_execute(u8 mode, u8* ramBytes, u8*, u8*, u8) {
    // Bit 0 of mode marks the configuration cycle; the configured flag limits the set-up to the
    // first one.
    if ((mode & 0x01) == 0 || state().configured != 0) return;
    setUp(reinterpret_cast<ProfinetIO_ram_t*>(ramBytes));
}

u8 ProfinetIO_AvailAlt(u16 rule, u8* ramBytes, u8*, u8, u8 connection) {
    const auto* r = reinterpret_cast<const ProfinetIO_ram_t*>(ramBytes);
    // Rule 1 also requires connection state 3; the permission check below applies to each rule.
    if (rule == 1 && r->connection != 3) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 ProfinetIO_Effects(u16 rule, u8*, u8*, u8, u8) {
    // Only rule 0, the station name, has an effect to check.
    if (rule != 0) return 1;
    BlockState& s = state();
    char name[kDeviceChars];
    deviceName(name);
    if (profinet_name_acceptable(name)) {
        // The name is kept before the flag is raised; the flag makes the device cycle post a stop,
        // and the start that follows loads the new name.
        std::memcpy(s.lastName, name, sizeof name);
        s.nameChanged.store(1);
        return 1;
    }
    // A refused name never stays stored: the next start would answer to it.
    writeDevice(s.lastName);
    return 0;
}

void ProfinetIO_ip_changed_callback() { state().addressChanged.store(1); }
