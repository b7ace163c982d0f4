// The system health block with what start-up fills in of its hook table, the alarm engine's seams
// towards the channel classes and the recording groups, and what the virtual channels read of the
// I/O points and the network settings.
#include "startup/system_block.h"

#include "alarm/alm_summary.h"
#include "alarm/channel_alarm.h"
#include "board/memory_map.h"
#include "group/group.h"
#include "io_blocks/io_module.h"
#include "network/network.h"
#include "startup/app_start.h"
#include "startup/service_wiring.h"
#include "upgrade/upgrade.h"
#include "usertable/security_copies.h"
#include "usertable/security_startup.h"
#include "virtualchan/virtualchan.h"

fb_system* g_pSystemFB = nullptr;

namespace {

// Latch and Status of alarm 1 and each alarm's acknowledge request, per channel kind.
constexpr std::size_t kNvLatch = ALM_NV_OFFSET + 1;
constexpr std::size_t kNvStatus = ALM_NV_OFFSET + 48;
constexpr std::size_t kRamAckRequest = 10;
constexpr ChannelAlarmLayout kIoLayout{
    kNvLatch, kNvStatus, {ALM_RAM_OFFSET_IO + kRamAckRequest, ALM_RAM_OFFSET_IO + ALM_RECORD_BYTES + kRamAckRequest}};
constexpr ChannelAlarmLayout kVirtualLayout{
    kNvLatch,
    kNvStatus,
    {ALM_RAM_OFFSET_VIRTUAL + kRamAckRequest, ALM_RAM_OFFSET_VIRTUAL + ALM_RECORD_BYTES + kRamAckRequest}};
static_assert(kAlarmRecordStride == ALM_RECORD_BYTES);

constexpr u8 kSystemIoModuleClassFirst = 0x8E;

bool ioPointValue(u8 slot, u8 point, f32* value, u8* status) {
    if (point >= io_module_get_number_of_instances(static_cast<u8>(kSystemIoModuleClassFirst + slot))) return false;
    io_module_ai_get_pv(slot, point, value, status);
    return true;
}

i32 modbusInputTimeout() {
    const network_nv_t* nv = netGetNonVolConfigData();
    return nv != nullptr ? static_cast<i16>(nv->input_timeout) : 0;
}

}  // namespace

void create_system_block() {
    if (g_pSystemFB != nullptr) return;
    FbSystemHooks hooks;
    hooks.handle_upgrade_file = handleUpgradeFile;
    hooks.broadcast_storm_active = [] { return g_broadcastStormActive.load() != 0; };
    hooks.storage_full = sysStorageFull;
    hooks.journal_loss = sysMemoriesJournalLoss;
    hooks.security_defaulted = usersecurity::defaults_without_engineer_password;
    hooks.security_file_repaired = usersecurity::take_file_copy_repaired;
    hooks.rewrite_security_file = usersecurity::rewrite_stale_file;
    g_pSystemFB = new fb_system(hooks);
    install_system_block(FB_SYSTEM,
                         {C_inter_system_start, C_inter_system_recreate, C_inter_system_update, g_pSystemFB});
}

void install_alarm_hooks() {
    static const AlarmChannelHooks hooks{io_module_get_number_of_instances};
    alarm_set_channel_hooks(&hooks);
    group_set_alarm_layout(CHANNEL_IO, &kIoLayout);
    group_set_alarm_layout(CHANNEL_VIRTUAL, &kVirtualLayout);
    static const VirtualChanHooks virtualHooks{ioPointValue, modbusInputTimeout};
    virtualchan_set_hooks(&virtualHooks);
}

void raise_system_alarm(u32 number, u32 active) {
    // Numbers beyond a byte name no system alarm.
    if (number <= 0xFF) alm_summary_update_system_flags(static_cast<u8>(number), active != 0 ? 1 : 0);
}
