#include "systime/system_ticks.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "base/be.h"
#include "kernel/clock.h"
#include "nvmem/error_log.h"
#include "nvmem/fram.h"
#include "nvmem/volume_file.h"
#include "rtc_access.h"

std::atomic<u8> g_system_time_init{1};
SEM_ID g_sntp_wake_sem = nullptr;

namespace {

// Advanced by the I/O task and set by the setters under the interrupt lock, with the segment. A
// read of the time alone needs no lock (every block reads it each cycle); the time with its
// segment is read under the lock, as one pair.
std::atomic<f64> systemTicks{0.0};
// Advanced by the I/O task only; read without a lock (the Modbus master's device tasks read it at
// every transaction).
std::atomic<f64> elapsedTicks{0.0};
u32 currentSegment = 0;

// Written by the setting task, polled by the I/O task.
std::atomic<f64> pendingSet{0.0};
std::atomic<u8> clockFault{0};
// Changed only by the setter and at start-up; read by the I/O task.
std::atomic<u32> segmentCounter{0};

SystemTimeIoHooks ioHooks{};

class InterruptLock {
public:
    InterruptLock() : key_(intLock()) {}
    ~InterruptLock() { intUnlock(key_); }
    InterruptLock(const InterruptLock&) = delete;
    InterruptLock& operator=(const InterruptLock&) = delete;

private:
    int key_;
};

u8 segmentCheckByte(const u8* record) {
    unsigned sum = 0xA5;
    for (int i = 0; i < 4; ++i) sum += record[i];
    return static_cast<u8>(sum);
}

void saveSegmentCounter() {
    u8 record[kSegmentRecordSize];
    store_be<u32>(record, segmentCounter);
    record[4] = segmentCheckByte(record);
    fram_n_byte_write(kSegmentRecordFramOffset, record, kSegmentRecordSize);
}

// The counter a copy of the record holds, when its check byte is right.
std::optional<u32> readSegmentRecord(u8 copy) {
    const u8* record = fram_n_byte_read(copy, kSegmentRecordFramOffset, kSegmentRecordSize);
    if (record == nullptr || segmentCheckByte(record) != record[4]) return std::nullopt;
    return load_be<u32>(record);
}

void restoreSegmentCounter() {
    // Both copies are written, primary first: a primary torn by a power cut leaves the secondary
    // with the counter before that write.
    std::optional<u32> stored = readSegmentRecord(FRAM_PRIMARY);
    if (!stored) stored = readSegmentRecord(FRAM_SECONDARY);
    segmentCounter = stored ? *stored + 2 : 0;
    saveSegmentCounter();
    InterruptLock lock;
    currentSegment = segmentCounter;
}

void startNewSegment() {
    ++segmentCounter;
    saveSegmentCounter();
}

void setOsClock(f64 ticks) {
    const f64 seconds = ticks / get_ticks_per_second();
    u32 whole = 0;
    if (seconds >= static_cast<f64>(std::numeric_limits<u32>::max())) {
        whole = std::numeric_limits<u32>::max();
    } else if (seconds > 0.0) {
        whole = static_cast<u32>(seconds);
    }
    kernel::realtimeSet(whole);
}

// A clock set succeeded or failed at the RTC: the fault follows the last write.
int noteRtcWrite(int driverResult) {
    clockFault = driverResult != 0 ? 1 : 0;
    if (driverResult == 0 && system_ticks_does_clock_fault_file_exist()) volume_file::remove(kClockFailureFile);
    return driverResult != 0 ? 1 : 0;
}

void printTime(const char* label, const BrokenDownTime& bd) {
    std::printf("%s: %d:%d:%d %d/%d/%d\n", label, bd.hour, bd.minute, bd.second, bd.day, bd.month + 1, bd.year);
}

// Fault log stamps in UTC, unless the instrument has installed its local-time stamp.
void utcStamp(char* out, std::size_t capacity) {
    BrokenDownTime bd{};
    ticks_to_time(bd, get_ticks());
    std::snprintf(out, capacity, "%02d/%02d/%04d %02d:%02d:%02d", bd.day, bd.month + 1, bd.year, bd.hour, bd.minute,
                  bd.second);
}

void defaultStoppedClock() {
    BrokenDownTime stored{};
    char line[128];
    if (rtc_access::read(stored) == 0) {
        std::snprintf(line, sizeof line, "Stored Time: %d:%d:%d %d/%d/%d, time will be defaulted!", stored.hour,
                      stored.minute, stored.second, stored.day, stored.month + 1, stored.year);
    } else {
        // The driver does not hand out a time it knows to be untrustworthy.
        std::snprintf(line, sizeof line, "Stored Time: unreadable, time will be defaulted!");
    }
    bspErrorLog(line);

    startNewSegment();
    const BrokenDownTime defaulted{0, 0, 0, 1, 0, 6, 2000};
    rtc_access::write(defaulted);
    {
        InterruptLock lock;
        currentSegment = segmentCounter;
    }
    printTime("Default Time", defaulted);
}

// The chip's registers hold whole seconds: read as its second turns over, they are the time to
// the tick, where a read at any other moment is up to a second behind. The time is read whole
// once; then its seconds register alone, a tick at a time, until it moves on (a whole read is eight
// bus transactions): the time is the one read, plus the seconds it moved on. A chip whose seconds
// do not move within the bound is read as it stands. The ticks, or -1 when the chip cannot be read.
f64 readRtcAtTurnover(BrokenDownTime& bd) {
    if (rtc_access::read(bd) != 0) return -1.0;
    const f64 read = time_to_ticks(bd);
    if (read < 0.0) return -1.0;
    const int bound = sysClkRateGet() * 3 / 2;
    int second = bd.second;
    for (int waited = 0; waited < bound && second == bd.second; ++waited) {
        taskDelay(1);
        if (rtc_access::seconds(&second) != 0) return -1.0;
    }
    const f64 ticks = read + ((second - bd.second + 60) % 60) * get_ticks_per_second();
    ticks_to_time(bd, ticks);
    return ticks;
}

void loadClockFromRtc() {
    BrokenDownTime bd{};
    const f64 ticks = readRtcAtTurnover(bd);
    if (ticks < 0.0) {
        // A clock chip that answers no real date cannot be trusted either: stay at the epoch.
        clockFault = 1;
        std::printf("Current Time: unreadable, clock not loaded\n");
        return;
    }
    {
        InterruptLock lock;
        systemTicks = ticks;
    }
    setOsClock(ticks);
    printTime("Current Time", bd);
}

}  // namespace

void system_ticks_set_io_hooks(const SystemTimeIoHooks& hooks) { ioHooks = hooks; }
const SystemTimeIoHooks& system_ticks_io_hooks() { return ioHooks; }

void initialise_system_ticks() {
    pendingSet = 0.0;
    {
        InterruptLock lock;
        systemTicks = 0.0;
    }
    if (error_log::stampSource() == nullptr) error_log::setStampSource(utcStamp);
    restoreSegmentCounter();
    const bool stopped = rtc_access::oscillatorStopped();
    clockFault = stopped ? 1 : 0;
    if (stopped) {
        defaultStoppedClock();
    } else {
        loadClockFromRtc();
    }
    elapsedTicks.store(kElapsedTicksAtStart);
    // The SNTP client's task is created here once it exists; it waits on g_sntp_wake_sem.
}

void maintain_system_ticks(u32 ticks) {
    const f64 pending = pendingSet.exchange(0.0);
    if (pending != 0.0) {
        {
            InterruptLock lock;
            systemTicks = pending;
            currentSegment = segmentCounter;
        }
        setOsClock(pending);
    } else {
        if (ioHooks.timeSlip != nullptr) ioHooks.timeSlip();
        {
            InterruptLock lock;
            systemTicks.store(systemTicks.load() + ticks);
        }
        if (g_sntp_wake_sem != nullptr) semGive(g_sntp_wake_sem);
    }
    elapsedTicks.store(elapsedTicks.load() + ticks);
}

f64 get_ticks() { return systemTicks.load(); }

f64 get_elapsed_ticks() { return elapsedTicks.load(); }

void get_ticks_and_seg(f64* ticks, u32* segment) {
    InterruptLock lock;
    *ticks = systemTicks;
    *segment = currentSegment;
}

int set_system_time(u32 utcSeconds) {
    const f64 ticks = utcSeconds * static_cast<f64>(get_ticks_per_second());
    BrokenDownTime bd{};
    ticks_to_time(bd, ticks);
    startNewSegment();
    const int result = noteRtcWrite(rtc_access::write(bd));
    pendingSet = ticks;
    return result;
}

int write_to_rtc(BrokenDownTime& bd) {
    const f64 ticks = time_to_ticks(bd);
    if (ticks < 0.0) return -1;
    ticks_to_time(bd, ticks);
    startNewSegment();
    const int result = noteRtcWrite(rtc_access::write(bd));
    {
        InterruptLock lock;
        systemTicks = ticks;
        currentSegment = segmentCounter;
    }
    if (ioHooks.clearAccumulatedTicks != nullptr) ioHooks.clearAccumulatedTicks();
    setOsClock(ticks);
    return result;
}

int read_from_rtc(BrokenDownTime& bd) { return rtc_access::read(bd); }

bool system_ticks_clock_failure() { return clockFault != 0 || system_ticks_does_clock_fault_file_exist(); }

bool system_ticks_does_clock_fault_file_exist() { return volume_file::exists(kClockFailureFile); }

void system_ticks_create_clock_failure_file() {
    if (volume_file::replace(kClockFailureFile, {'r', 't', 'c'})) std::printf("CLOCK FAILURE FILE\n");
}

u32 system_os_clock_seconds() { return kernel::realtimeGet(); }
