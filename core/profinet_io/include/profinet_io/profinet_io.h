#pragma once
// The ProfinetIO block (class "Profinet IO Device", 0xFA, one instance): the station name, the
// controller's connection and whether the controller may write outputs. Its device cycle, run by
// the engine after the blocks, starts and stops the device task, re-plugs changed slots and moves
// channel values and alarm states between the channels and the submodule entries.
#include "base/types.h"
#include "blockgen/ProfinetIO.h"
#include "profinet_io/dua.h"

// What the block needs of the network settings, the alarms and the virtual channels, which live
// above it. Each may be left null: no address, fixed addressing, no alarms, "No Data".
struct ProfinetHooks {
    // The interface's IPv4 address (first octet in bits 24-31), 0 while it has none.
    u32 (*interface_address)() = nullptr;
    // The network block's non-volatile mask and gateway.
    void (*network_mask_gateway)(u32* mask, u32* gateway) = nullptr;
    bool (*dhcp_mode)() = nullptr;
    // Stores dotted texts as the network block's address, mask and gateway (flag 0 committed, 4 not).
    void (*write_network_settings)(const char* ip, const char* mask, const char* gateway, u8 flag) = nullptr;
    // "Active" of alarm 0 or 1 of I/O channel (slot 1..16, channel 0..15).
    bool (*channel_alarm_active)(u8 slot, u8 channel, u8 alarm) = nullptr;
    // Virtual channel 0..63: PV and status, and "Active" of its alarm 0 or 1.
    bool (*virtual_channel)(u8 channel, f32* value, u8* status) = nullptr;
    bool (*virtual_alarm_active)(u8 channel, u8 alarm) = nullptr;
    // Expected module code of I/O slot 0..15.
    u8 (*expected_module)(u8 slot) = nullptr;
    u16 (*type_code)() = nullptr;  // the instrument's type code
};
void profinet_set_hooks(const ProfinetHooks& hooks);
const ProfinetHooks& profinet_hooks();

constexpr u8 PROFINET_LED = 5;
constexpr u8 PROFINET_NO_DATA = 9;  // channel status "No Data"

// Engine service: the device cycle, every ordinary engine cycle.
void ProfinetIO_device_execute();
// Network block hook: the interface address changed.
void ProfinetIO_ip_changed_callback();

// Called by the device user layer.
void ProfinetIO_load_configuration(DuaDeviceConfiguration* configuration);
void ProfinetIO_Connection_opened(u8 type, const u8* mac, const char* name, u16 nameLength, u32 ip);
void ProfinetIO_Connection_closed();
void ProfinetIO_blink_led();
void ProfinetIO_change_device_name(const char* name, u8 permanent);
// 1 when taken, 0 when refused.
u8 ProfinetIO_change_network_settings(u32 ip, u32 mask, u32 gateway, u8 permanent);
u8 ProfinetIO_config_mismatch(u16 slot, u16 subslot, u32 expectedModuleIdent);
void ProfinetIO_Alarm_ack_recieved(u16 slot, u16 subslot);
u8 ProfinetIO_user_write_processing(u16 slot, u16 subslot, u16 length, const u8* data, u8 providerStatus);
u8 ProfinetIO_user_read_processing(u16 slot, u16 subslot, u16* length, f32* value);

// Pure rules, shared by the block's Effects and the DCP path.
// True for a station name the device may take: not starting or ending with '-', no "port-",
// not dots only (nor empty), and at most 31 characters.
bool profinet_name_acceptable(const char* name);
// True for IP settings a controller may set.
bool profinet_ip_settings_acceptable(u32 ip, u32 mask, u32 gateway);

// Forgets the block's run-time state (a new power-up), for tests.
void profinet_reset_state();
