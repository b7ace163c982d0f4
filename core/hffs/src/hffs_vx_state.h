#pragma once
// The driver's module state, shared by its installation and its entry points.
#include <array>
#include <atomic>
#include <memory>

#include "hffs/hffs_mtd.h"
#include "hffs/hffs_sema4.h"
#include "hffs/hffs_vx_driver.h"

namespace hffs_vx {

struct FdSlot {
    HffsDrive* drive = nullptr;  // a slot with a drive is in use
    HffsDescriptor* desc = nullptr;
};

struct State {
    std::atomic<i32> driverNumber{-1};
    std::atomic<u32> driveCount{0};
    std::atomic<u32> driveError{0};
    std::atomic<i32> driveReady{0};
    std::atomic<u32> flashState{0};  // 0 not checked, 1 absent, 2 present
    HffsDevice device;
    bool deviceAdded = false;
    char deviceName[HffsDrive::kNameSize + 1] = {};
    std::array<FdSlot, kHffsMaxFiles> fds{};
    HffsSema4 fdLock;
    // Owned here; the drive goes before its flash access (its blocks read through it).
    std::unique_ptr<HffsNonVolRam> nvRam;
    std::unique_ptr<HffsDrive> drive;
    std::unique_ptr<HffsMtdBase> mtd;
};

State& state();

// Adds the ios device that calls the entry points for `name`; false when the name is taken.
bool hffsDevCreate(const char* name, HffsDevice* device);
void removeIosDevice(const char* name);

}  // namespace hffs_vx
