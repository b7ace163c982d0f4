#pragma once
// Task SNTPTASK keeps the system time aligned with the configured SNTP server. Woken once per engine
// cycle (g_sntp_wake_sem, given by maintain_system_ticks), it first asks the server after
// 8 x (last MAC byte) + 1 wake-ups, then every 7201, and gives a synchronisation verdict after the
// first query and every 97th after it. A difference of at most 2 s is absorbed by the I/O
// scheduler's drift correction; a larger one steps the instrument's clock.
#include "base/be.h"
#include "base/types.h"
#include "sntp/sntp_client.h"

constexpr u16 SNTP_QUERY_PERIOD = 7200;  // reload of the wake-up countdown
constexpr u16 SNTP_VERDICT_PERIOD = 96;  // reload of the query countdown to the next verdict
constexpr u8 SNTP_STEPS_FOR_SYNC_FAILURE = 5;
constexpr int SNTP_QUERY_TIMEOUT_SECONDS = 20;
constexpr i16 SNTP_FIRST_VALID_YEAR = 2001;
constexpr i16 SNTP_LAST_VALID_YEAR = 2035;

// What the task asks of the network block, the board identity, the I/O scheduler and the
// instrument block, built elsewhere. Until installed: SNTP disabled, no server, MAC byte 0, no
// drift correction, no clock step; the query is the UDP client.
struct SntpHooks {
    u8 (*sntp_enabled)() = nullptr;                            // netGetSNTPEnabled
    const char16be* (*server_text)() = nullptr;                // netGetSNTPServerIP: dotted address or host name
    u8 (*mac_last_byte)() = nullptr;                           // g_macAddress[5]
    void (*set_time_slip_offset)(i32 milliseconds) = nullptr;  // the I/O scheduler's drift correction
    void (*set_clock_setting)(u32 utc_seconds) = nullptr;      // instrument_set_epoch_seconds
    STATUS (*time_get)(const char* server, int timeout_ticks, SntpTime* result) = sntpcTimeGet;
};
void sntp_set_hooks(const SntpHooks& hooks);
const SntpHooks& sntp_hooks();

// Creates g_sntp_wake_sem and spawns SNTPTASK; the countdowns and flags start afresh. False when
// the task could not be spawned.
bool create_sntp_task();
// Stops the task (waiting on its wake-up) and deletes the semaphore (process end and tests).
void destroy_sntp_task();

// One wake-up of the task (its loop body).
void sntp_wake_once();

// 1 after a query that failed or answered a year outside 2001..2035.
u8 SNTPServerFailure();
// 1 when the last verdict counted 5 or more clock steps.
u8 SNTPTimeSyncFailure();
