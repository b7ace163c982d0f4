#pragma once
// The Modbus system block: its start step builds the slave (value cache "MBDC", connection
// manager with its listener, driver task "MBD", serial task "MBS"), its update step refreshes the
// value cache and runs the idle-logout and reaping step. The engine calls the C_inter_modbus_* steps.
#include <memory>

#include "mbtcp/connection_manager.h"
#include "tasks/os_task.h"

class MB_DataCache;
class MB_Driver;
class MB_Serial;
class TcpLoopbackSlave;

class fb_modbus {
public:
    explicit fb_modbus(const MbListenConfig& listen);
    ~fb_modbus();
    fb_modbus(const fb_modbus&) = delete;
    fb_modbus& operator=(const fb_modbus&) = delete;

    void start();
    // Called by the engine while it holds the parameter-database lock.
    void update();
    void recreate() {}
    // The serial task sets its port up again with the current settings.
    void initialiseSerialComms();

    static void updateSlaveDiagnostics(u8 slot, const char* peer);
    MB_ConnectionManager* manager() { return manager_.get(); }
    MB_DataCache* cache() { return cache_.get(); }

private:
    MbListenConfig listen_;
    std::unique_ptr<MB_DataCache> cache_;
    std::unique_ptr<MB_ConnectionManager> manager_;
    std::unique_ptr<MB_Driver> driver_;
    std::unique_ptr<OSTask> driverTask_;
    std::unique_ptr<TcpLoopbackSlave> loopback_;
    std::unique_ptr<MB_Serial> serial_;
    std::unique_ptr<OSTask> serialTask_;
};

extern fb_modbus* g_pModbusFB;

void C_inter_modbus_start(void* block);
void C_inter_modbus_update(void* block);
void C_inter_modbus_recreate(void* block);
void C_inter_modbus_initialiseSerialComms(void* block);
