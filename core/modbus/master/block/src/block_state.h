#pragma once
// Run-time state of the block besides its parameters: per slave the search, loopback and ping
// progress and the settings last pushed into its device; per data item its transaction.
#include <vector>

#include "block_data.h"
#include "master/mc_data.h"
#include "master_block/modbus_device.h"

namespace mbdevice {

enum SearchState : u8 { SEARCH_IDLE = 0, SEARCH_WAITING = 1, SEARCH_RETRY = 2 };

struct SlaveState {
    SearchState search = SEARCH_IDLE;
    bool searchRunning = false;
    bool loopbackRunning = false;
    bool noRetry = false;
    bool pingRunning = false;
    char host[19] = {};
    mc_dataLoopback* loopback = nullptr;
    mc_dataReadUnsignedInt* ident = nullptr;
    u32 noResponse = 0;  // outcome 11, counted but never shown
    // What the device got last: address, unit and time-out go in only when they change.
    bool pushed = false;
    char pushedHost[19] = {};
    u8 pushedUnit = 0;
    u32 pushedTimeout = 0;
};

struct ItemState {
    mc_data* transaction = nullptr;
    bool recreate = false;
};

struct BlockState {
    SlaveState slaves[kSlaves];
    ItemState items[kInstances - kSlaves];
    bool powerUp = true;  // until the first ordinary cycle has run
    // Transactions a device task still held when the block let them go.
    std::vector<mc_data*> retired;
};

BlockState& state();
const ModbusDeviceHooks& hooks();

// Deletes the transaction now when no device task holds it; else marks it unregistered (so that it
// is not retried) and deletes it in a later cycle. The engine never waits for a device task.
void release(mc_data* transaction);
void sweepRetired();

void slaveConfigure(u8 instance);
void slaveExecute(u8 instance);
void itemConfigure(u8 instance);
void itemExecute(u8 instance);
// The item's transaction is deleted and made anew from its parameters (a parameter changed).
void requestRecreate(u8 instance);

}  // namespace mbdevice
