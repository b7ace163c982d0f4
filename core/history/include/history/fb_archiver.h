#pragma once
// fb_archiver: the archiving system block. Once per engine cycle it copies the network block's
// archive settings, turns "Archive", "Trigger", "Cancel All" and "Suspend Schedule" into requests,
// exchanges them with the archive task through AM_ArchiveControl (only when its lock "AMAC" is
// free: the engine never waits for the task), publishes what the task reports, and wakes the task.
#include <memory>
#include <vector>

#include "history/am_archiver.h"

class fb_archiver;

// What passes between the block and the task, under the lock "AMAC".
class AM_ArchiveControl {
public:
    explicit AM_ArchiveControl(u16 groups);
    ~AM_ArchiveControl();
    AM_ArchiveControl(const AM_ArchiveControl&) = delete;
    AM_ArchiveControl& operator=(const AM_ArchiveControl&) = delete;

    xcb* lock() const { return lock_; }
    // Mode 0 configuration, 1 every cycle (the lock held by the caller).
    void updateFromFnBlock(fb_archiver* block, int mode);
    // Mode 0 configuration, 1 requests and status, 2 media figures only (takes the lock itself).
    void updateFromArchiver(AM_Archiver* archiver, int mode);

    struct Route {
        u8 suspended = 0, primaryFailed = 0, secondaryFailed = 0, failed = 0, fileFormat = 0, suspendRequest = 0;
        std::vector<u8> demandAccepted, pending, rate;
        std::vector<f64> lastArchive;
    };

private:
    xcb* lock_;
    u16 groups_;
    AmConfig config_;
    u16 thresholdPercent_ = 100;
    i32 zoneOffsetMs_ = 0;
    f64 mediaFree_ = 0, mediaSize_ = 0, timeMediaFull_ = 0;
    u8 usbFull_ = 0, overThreshold_ = 0, mediaLost_ = 0, strategy_ = 0;
    Route routes_[AM_ROUTES];
};

class fb_archiver {
public:
    explicit fb_archiver(const AmServices& services);
    ~fb_archiver();
    fb_archiver(const fb_archiver&) = delete;
    fb_archiver& operator=(const fb_archiver&) = delete;

    void update();
    void recreate();
    // Stops the task: wakes it and waits a bounded time. True when it left its loop.
    bool kill();

    struct Route {
        std::vector<u8> rate, demand;
        u8 fileFormat = 0, cancelRequest = 0, suspendRequest = 0, suspended = 0;
        u8 primaryFailed = 0, secondaryFailed = 0, failed = 0, transferInProgress = 0;
        std::vector<f64> lastArchive;
    };
    Route& getSpecifiedRoute(u8 route) { return routes_[route]; }
    const AmConfig& config() const { return config_; }
    const AmServices& services() const { return services_; }
    u16 groupCount() const { return groups_; }
    i32 zoneOffsetMs() const { return zoneOffsetMs_; }
    u8 getActiveArchiveType() const { return archiver_->getActiveArchiveType(); }
    AM_Archiver* archiver() const { return archiver_.get(); }
    AM_ArchiveControl* control() const { return control_.get(); }
    // Values the control hands back each cycle.
    f64 mediaFree = 0;
    u8 usbRouteFull = 0, mediaOverThreshold = 0, mediaLost = 0, currentStrategy = 0;

    // Starts the task (start-up does; tests drive the task's cycle themselves).
    void startTask();

private:
    void copyNonVol();

    AmServices services_;
    u16 groups_;
    AmConfig config_;
    i32 zoneOffsetMs_ = 0;
    Route routes_[AM_ROUTES];
    std::unique_ptr<AM_ArchiveControl> control_;
    std::unique_ptr<AM_Archiver> archiver_;
    std::unique_ptr<OSTask> runner_;
};

// The engine's steps.
void C_inter_archiver_update(void* block);
void C_inter_archiver_recreate(void* block);
