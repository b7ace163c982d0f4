#include "mbtcp/fb_modbus.h"

#include "mbtcp/driver.h"
#include "slave/net_settings.h"
#include "slave/value_cache.h"

fb_modbus* g_pModbusFB = nullptr;

fb_modbus::fb_modbus(const MbListenConfig& listen) : listen_(listen) {
    for (u8 slot = 0; slot < NET_SLAVE_SLOTS; ++slot) net_set_slave_peer(slot, "0.0.0.0");
}

fb_modbus::~fb_modbus() {
    manager_.reset();
    driverTask_.reset();
    driver_.reset();
    cache_.reset();
}

void fb_modbus::start() {
    if (cache_ != nullptr) return;
    cache_ = std::make_unique<MB_DataCache>("MBDC");
    manager_ = std::make_unique<MB_ConnectionManager>(cache_.get(), listen_);
    driver_ = std::make_unique<MB_Driver>(cache_.get());
    driverTask_ = std::make_unique<OSTask>(task_table::kModbusDriver, driver_.get());
    driverTask_->start();
    if (cache_->getLockIfFree()) {
        cache_->updateConfig();
        cache_->releaseLock();
    }
    manager_->startAcceptingConnections();
}

void fb_modbus::update() {
    if (cache_ == nullptr) return;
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
