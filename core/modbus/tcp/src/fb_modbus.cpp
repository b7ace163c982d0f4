/*
 * Builds the Modbus/TCP server and the serial side that reaches it over a loopback connection, and
 * drives their upkeep. start makes the value cache, the driver that executes requests on it, the
 * connection manager and the serial body, once only. After that, update refreshes the cache and
 * has the manager reap ended connections and log out idle users; before start it does nothing.
 */
#include "mbtcp/fb_modbus.h"

#include "mbserial/mb_serial.h"
#include "mbtcp/driver.h"
#include "slave/net_settings.h"
#include "slave/value_cache.h"

fb_modbus* g_pModbusFB = nullptr;

fb_modbus::fb_modbus(const MbListenConfig& listen) : listen_(listen) {
    for (u8 slot = 0; slot < NET_SLAVE_SLOTS; ++slot) net_set_slave_peer(slot, "0.0.0.0");
}

namespace {
// A reply that has not come from the instrument's own server within this is given up.
constexpr int kLoopbackTimeoutSeconds = 2;
}  // namespace

// Users go before what they point to: the serial body holds the loopback, the loopback's port
// lookup calls the manager, the manager holds the driver and the driver the cache. Each task is
// destroyed before the body it runs.
fb_modbus::~fb_modbus() {
    if (serial_ != nullptr) serial_->requestStop();
    serialTask_.reset();
    serial_.reset();
    loopback_.reset();
    manager_.reset();
    driverTask_.reset();
    driver_.reset();
    cache_.reset();
}

void fb_modbus::start() {
    if (cache_ != nullptr) return;
    cache_ = std::make_unique<MB_DataCache>("MBDC");
    driver_ = std::make_unique<MB_Driver>(cache_.get());
    manager_ = std::make_unique<MB_ConnectionManager>(cache_.get(), listen_, driver_.get());
    driverTask_ = std::make_unique<OSTask>(task_table::kModbusDriver, driver_.get());
    driverTask_->start();
    if (cache_->getLockIfFree()) {
        cache_->updateConfig();
        cache_->releaseLock();
    }
    manager_->startAcceptingConnections();
    MB_ConnectionManager* manager = manager_.get();
    // The port is looked up when called, not here: the listener binds in its own task and may
    // still be retrying.
    loopback_ = std::make_unique<TcpLoopbackSlave>([manager] { return manager->boundPort(); },
                                                   kLoopbackTimeoutSeconds * sysClkRateGet());
    serial_ = std::make_unique<MB_Serial>(loopback_.get());
    serialTask_ = std::make_unique<OSTask>(task_table::kModbusSerial, serial_.get());
    serialTask_->start();
}

void fb_modbus::initialiseSerialComms() {
    if (serial_ != nullptr) serial_->initialiseSerialComms();
}

void fb_modbus::update() {
    if (cache_ == nullptr) return;
    // A call that finds the lock taken skips the refresh instead of waiting; the next one tries
    // again.
    if (cache_->getLockIfFree()) {
        cache_->updateRunTime();
        cache_->releaseLock();
    }
    manager_->manageInactiveConnections();
}

void fb_modbus::updateSlaveDiagnostics(u8 slot, const char* peer) { net_set_slave_peer(slot, peer); }

void C_inter_modbus_start(void* block) { static_cast<fb_modbus*>(block)->start(); }
void C_inter_modbus_update(void* block) { static_cast<fb_modbus*>(block)->update(); }
void C_inter_modbus_recreate(void* block) { static_cast<fb_modbus*>(block)->recreate(); }
void C_inter_modbus_initialiseSerialComms(void* block) { static_cast<fb_modbus*>(block)->initialiseSerialComms(); }
