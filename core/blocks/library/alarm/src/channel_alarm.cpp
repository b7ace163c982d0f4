// The channel alarms' entry points while only their records are held.
#include "alarm/channel_alarm.h"

#include <array>
#include <cstring>

#include "nvol/nvol.h"

void alm_initialise(u8*, u8* ramAlarm, u16, u8) {
    if (ramAlarm != nullptr) std::memset(ramAlarm, 0, ALM_RECORD_BYTES);
}

// The non-volatile record goes through the storage layer, which keeps the mirror's checksums.
void alm_cold_start(u8* nvAlarm, u8* ramAlarm) {
    static constexpr std::array<u8, ALM_RECORD_BYTES> kDefaults{};
    if (nvAlarm != nullptr) nvol_write_m(static_cast<u8>(ALM_RECORD_BYTES), kDefaults.data(), nvAlarm, 0);
    if (ramAlarm != nullptr) std::memset(ramAlarm, 0, ALM_RECORD_BYTES);
}

void alm_execute(u8*, u8*, const AlmChannelValue*) {}

u8 alarm_AvailAlt(u16, u8*, u8*, u8, u16, u8) { return 0; }

u8 alarm_Effects(u16, u8*, u8*, u8, u16) { return 1; }
