#pragma once
// The Modbus slave's world for a fuzzer's run: the manual clock, the instrument's register map and
// parameter lock, the connection table with one occupied slot, and the value cache.
#include "access/connection.h"
#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "param/rules.h"
#include "slave/request.h"
#include "slave/value_cache.h"

namespace fuzzslave {

inline constexpr u8 kOccupied = 7;

inline MB_DataCache& cache() {
    static MB_DataCache* made = [] {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        create_ParameterDBSem();
        connectionTableOpen();
        connectionSlotOccupy(kOccupied);
        auto* c = new MB_DataCache("MBDC");
        c->updateRunTime();
        return c;
    }();
    return *made;
}

}  // namespace fuzzslave
