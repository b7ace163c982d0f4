#pragma once
// The master's device tasks: one per slave device ("MC00".."MC31") and the unregistered-request
// device "MCUR", which carries one-shot requests to any host and prunes the connection pool. Each
// task works through its due lists one transaction per iteration, retries as the outcome asks and
// decides whether its slave is online; the ModbusDevice block configures the devices and reads
// their statistics from the engine task.
#include <atomic>
#include <cstdio>
#include <string>

#include "master/mc_data.h"
#include "master/mc_data_list.h"
#include "master/mc_socket_pool.h"
#include "net/socket_wait.h"
#include "tasks/os_task.h"

// The trace filter of every device: -1 traces all function codes, else only that one.
extern std::atomic<int> mcd_function;

class mc_deviceRunnable : public OSRunnableTask {
public:
    static constexpr u16 kMaxDevices = 32;
    static constexpr u16 kHostLength = 103;

    // ---- Class-wide ----
    static void setTaskPriority(u8 priority) { s_priority = priority; }
    static void setTaskStack(u16 stack) { s_stack = stack; }
    // The slaves' TCP port (502 unless the board moves it); set before the devices connect.
    static void setSlavePort(u16 port) { s_port.store(port); }
    static u16 slavePort() { return s_port.load(); }
    // Creates the unregistered-request device (first call) and devices 0..n-1 with their tasks;
    // devices from n on are disabled, never destroyed.
    static void setNumberOfDevices(u16 n);
    static u16 numberOfDevices() { return m_numberOfDevices.load(); }
    // nullptr (with the sanity message) for n not below the number of devices.
    static mc_deviceRunnable* getDevice(u16 n);
    static mc_deviceRunnable* getUnregisteredDevice() { return m_unregisteredDevice; }
    // Queues on device n; a device that does not exist gives the transaction Bad Gateway (10).
    static void add(u8 device, mc_data* item, ENUM_MCUpdateIntervals interval);
    // Queues a transaction that names its own host and unit on the unregistered-request device.
    static void add(mc_data* item, u32 timeoutMs, u16 network);
    // The connection pool every device borrows from.
    static mc_socketPool& pool();

    // ---- One device ----
    // A device of its own pool (tests) or of the class-wide one (pool nullptr).
    explicit mc_deviceRunnable(i16 deviceNumber, mc_socketPool* pool = nullptr);
    ~mc_deviceRunnable() override;

    void runTask() override;
    // Asks the task to end and ends a socket wait it may be in (its wrapper then deletes it).
    void requestStop();
    void add(mc_data* item, ENUM_MCUpdateIntervals interval);

    void setEnable(bool enable);
    // Going online wakes an idle task, which then serves its cyclic lists.
    void setOnline(bool online) {
        if (online_.exchange(online) != online) semGive(wake_);
    }
    void setAddressOrName(const char* host);
    void setModbusAddress(u8 unit) { unitId_.store(unit); }
    void setSocketTimeout(u32 ms) { timeoutMs_.store(ms); }
    void setRetries(u16 retries) { retries_.store(retries); }
    void setShare(bool share) { share_.store(share); }
    void setMaxBlockSize(u16 maxBlock);
    void setEnableMerge(bool enable);
    void setUpdateRate(u8 list, f64 seconds);

    ENUM_MCStatus getStatus() const { return status_.load(); }
    ENUM_MCStatus getDataStatus();
    bool isOffline() const { return offline_.load(); }
    i16 deviceNumber() const { return deviceNumber_; }
    void lock() const { semTake(lock_, WAIT_FOREVER); }
    void unlock() const { semGive(lock_); }

    // Statistics: each getter answers its count and clears it in one step.
    u32 getTOTAL_RQ() { return take(RQ); }
    u32 getTOTAL_GD() { return take(GD); }
    u32 getTOTAL_BD() { return take(BD); }
    u32 getTOTAL_01() { return take(E01); }
    u32 getTOTAL_02() { return take(E02); }
    u32 getTOTAL_03() { return take(E03); }
    u32 getTOTAL_04() { return take(E04); }
    u32 getTOTAL_10() { return take(E10); }
    u32 getTOTAL_11() { return take(E11); }
    u32 getTOTAL_TO() { return take(TO); }
    u32 getTOTAL_RT() { return take(RT); }
    u32 getTOTAL_MR() { return take(MR); }
    // Achieved intervals of the high, medium and low lists in seconds.
    f64 getAHIGHI() const;
    f64 getAMEDI() const;
    f64 getALOWI() const;

    // Tracing (shell diagnostics).
    void setVerbose(bool on) { verbose_.store(on); }
    void setVerboseLists(bool on) { verboseLists_.store(on); }
    // The stream traces go to from the next exchange on; nullptr: the console.
    void setVerboseFile(FILE* stream) { verboseFile_.store(stream); }

    // The transaction step: the exchange with its retries, counters and the offline rule.
    ENUM_MCStatus transact(mc_data* item);

private:
    enum Counter { RQ, GD, BD, E01, E02, E03, E04, E10, E11, TO, RT, MR, kCounters };
    u32 take(Counter c) { return counters_[c].exchange(0); }
    void count(Counter c) { counters_[c].fetch_add(1); }
    // One iteration of the run loop.
    void iterate();
    bool serveAcyclic();
    bool serveCyclic();
    // Under the device lock: nothing to serve until something gives the wake semaphore (an item
    // added, the device set online, enabled or stopped). An offline device and the unregistered
    // device while the pool holds connections count iterations, so they keep ticking.
    bool waitsForWork();
    void runItem(mc_dataList& list, mc_data* item);
    void setPriorityOffset(int offset);
    // Opens a TCP connection to host on the slave port; the descriptor, or -1 with the device status
    // 15, 16 or 17.
    int open(const char* host, u32 timeoutMs);
    FILE* traceStream() const;

    static u8 s_priority;
    static u16 s_stack;
    static std::atomic<u16> s_port;
    static std::atomic<u16> m_numberOfDevices;
    static mc_deviceRunnable* m_devices[kMaxDevices];
    static mc_deviceRunnable* m_unregisteredDevice;

    mc_dataList lists_[4];
    std::atomic<f64> period_[3] = {1.0, 1.0, 1.0};
    f64 nextDue_[3] = {};
    bool due_[3] = {};
    std::atomic<f64> actual_[3] = {};
    std::string host_;
    std::atomic<u8> unitId_{1};
    std::atomic<u32> timeoutMs_{500};
    std::atomic<u16> retries_{1};
    u16 currentRetries_ = 0;
    const i16 deviceNumber_;
    std::atomic<bool> enable_{false};
    std::atomic<bool> online_{false};
    std::atomic<bool> offline_{false};
    std::atomic<bool> share_{true};
    std::atomic<bool> verbose_{false};
    std::atomic<bool> verboseLists_{false};
    std::atomic<FILE*> verboseFile_{nullptr};
    SEM_ID wake_;
    SEM_ID lock_;
    SEM_ID hostLock_;
    std::atomic<ENUM_MCStatus> status_{MC_IDLE};
    std::atomic<u32> counters_[kCounters] = {};
    mc_socketPool* pool_;
    net::SocketWait wait_;
    // Run-loop state.
    int basePriority_ = 0;
    int priorityOffset_ = 0;
    u32 probeCounter_ = 0;
    u32 pruneCounter_ = 0;
    mc_data* probe_ = nullptr;
    OSTask* task_ = nullptr;
};
