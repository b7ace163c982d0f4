#pragma once
// fb_system: the system block the engine drives at the end of every cycle. It turns the health
// indications of the other subsystems into system alarms, messages in every recording group's log
// and the state of the Fault and battery LEDs, announces power-up and revisions and the reason for
// a cold start, and has the upgrade log read once after start-up.
#include "base/be.h"
#include "base/types.h"

// What the block reaches that lies beside it; start-up fills the table. An entry left null is
// skipped (no upgrade log, no storm, storage never full...).
struct FbSystemHooks {
    void (*handle_upgrade_file)() = nullptr;
    bool (*broadcast_storm_active)() = nullptr;
    // The console line printer; null prints to standard output.
    void (*console)(const char* line) = nullptr;
    // The instrument's storage on the host's disk is full: the disk refused the memories' writes,
    // or has no room left for the instrument's own files.
    bool (*storage_full)() = nullptr;
    // What the start could not trust of the memories' journal (its writes are lost), or "".
    const char* (*journal_loss)() = nullptr;
    // The security table fell back to its defaults (no stored copy readable) and the Engineer has
    // no password yet.
    bool (*security_defaulted)() = nullptr;
    // The start found the security file disagreeing with the battery-backed copy and wrote it
    // again: true once.
    bool (*security_file_repaired)() = nullptr;
    // Asked while the storage has room: a security file that missed a change is written again.
    bool (*rewrite_security_file)() = nullptr;
};

class fb_system {
public:
    explicit fb_system(const FbSystemHooks& hooks);

    void start() {}
    void recreate() {}
    void update();
    // Writes the text to every recording group's message log; answers the groups looked at.
    u8 sendGroupMessage(u32 category, const char16be* text) const;

    const FbSystemHooks& hooks() const { return hooks_; }

private:
    void powerUp();
    void coldStartReason();
    void revisionChanges();
    void battery();
    // A condition with a message: one message when it arises, the flag cleared while it is absent;
    // answers whether it is present.
    bool said(bool present, u8& flag, i32 text);
    // The same with its alarm, raised while the condition is present.
    void reported(bool present, u8& flag, u8 alarm, i32 text);
    void storage();
    bool hooked(bool (*condition)()) const { return condition != nullptr && condition(); }
    void modules();
    void broadcastStorm();
    void sendRevision(u32 category, i32 text, u32 revision, const u32* previous);

    FbSystemHooks hooks_;
    u8 upgradeLogPending_ = 1;
    u8 powerUpPending_ = 1;
    u8 batteryReported_ = 0, databaseReported_ = 0, nvolReported_ = 0, clockReported_ = 0, wiringReported_ = 0;
    u8 ftpReported_ = 0, mediaReported_ = 0, sntpReported_ = 0, timeSyncReported_ = 0, stormReported_ = 0;
    u8 storageReported_ = 0, securityReported_ = 0;
    u32 configRevision_ = 0;
    u32 securityRevision_ = 0;
};

// The engine's entries, each given the block object.
void C_inter_system_start(void* block);
void C_inter_system_recreate(void* block);
void C_inter_system_update(void* block);
