// The history drive installation: the history flash file system's driver, then the drive /history
// on flash socket 2 with its store of modify times in the battery-backed window.
#include <cstdio>

#include "board/flash_drives.h"
#include "board/watchdog.h"
#include "flashvol/flash_vol.h"
#include "hffs/hffs_services.h"
#include "hffs/hffs_vx_driver.h"
#include "nvmem/nv_map.h"

void hffsInstall() {
    char name[25];
    char root[25];
    std::snprintf(name, sizeof name, "%s", getFlashVolName(FLASH_DRIVE_HISTORY));
    std::snprintf(root, sizeof root, "%s", getFlashVolRootDir(FLASH_DRIVE_HISTORY));
    if (hffsDrvInit(nullptr, nullptr, sysQuillmereWatchdogResetNow, 0) != 0) {
        std::printf("\nHFFS failed to register drivers with vxworks\n");
        return;
    }
    // The store is given its region's real size so that its two copies are checked and repaired.
    const i32 rc = hffsDriveCreate(84, 4000, &g_historyPartitionCorrupt, FLASH_DRIVE_HISTORY,
                                   get_HFFS_non_vol_memory_region_addr(), kHffsRegionSize, name, root, "/system",
                                   hffsFormatReqd != 0);
    if (rc == 0) {
        listFFSProperties(FLASH_DRIVE_HISTORY, stdout);
    } else {
        std::printf("\nHFFS History drive failed to install - internal error\n");
    }
}

bool historyDriveUsable() { return hffsDriveReady() != 0 && hffsCheckDriveUnusable() == 0; }
