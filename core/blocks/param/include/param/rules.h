#pragma once
// Availability, alterability and effects of parameters; the parameter-database semaphore and the
// mode queries the rules use.
#include "kernel/kernel.h"
#include "model/cisp.h"
#include "model/descriptors.h"

// The parameter-database semaphore: a FIFO mutex created once by start-up (create_ParameterDBSem).
// Every task reading or writing parameters outside the engine holds it around the access.
extern SEM_ID g_ParameterDBSem;
bool create_ParameterDBSem();
void get_ParameterDBSem();
void release_ParameterDBSem();

// Holds the parameter-database semaphore for a scope; its owner may take it again.
class ParamDbLock {
public:
    ParamDbLock() { get_ParameterDBSem(); }
    ~ParamDbLock() { release_ParameterDBSem(); }
    ParamDbLock(const ParamDbLock&) = delete;
    ParamDbLock& operator=(const ParamDbLock&) = delete;
};

// level: front-panel access level; source: write source; connection: slot 0..10 or CONN_INTERNAL.
bool isAvailable(CISP cisp, u8 level, u8 source, u8 connection);
bool isAlterable(CISP cisp, u8 level, u8 source, u8 connection);
// Runs one rule: shared rules (bit 15) through Global_AvailAlt, class rules through fn.
u8 run_avail_alt_rule(CISP cisp, AvailAltFn fn, u16 rule, u8 source, u8 connection, u8 alterability);
// Runs the parameter's Effects rule (its alterability rule number); 0 for an invalid address.
u8 run_effects_rule(CISP cisp, u8 source, u8 connection);
// The write status that tells the writer an Effects answer: WRITE_INVALID for EFFECT_REFUSED,
// WRITE_NOT_ALTERABLE for EFFECT_NOT_PERMITTED, WRITE_OK for every other answer.
u32 write_status_of_effect(u8 answer);

// Instrument mode queries (mode 2 or more = configuration).
bool inConfigMode();
bool inInstModeConfig();
bool inStandbyMode();
bool inErrorStandbyMode();
void setErrorStandbyMode();
void clrErrorStandbyMode();
// The user-interface block's configuration state (its RAM byte 1) is 3 or more.
bool inUIConfig();
// While set, no parameter is alterable (a device upgrade is running).
void lock_all_parameters_for_device_upgrade(u8 flag);
u8 get_parameter_lock_status();
// Front-panel page queries asked by class rules.
bool ui_is_eip_page();
bool ui_is_modbus_master_page();
bool operator_ethernet_ip_available();
bool operator_modbus_master_available();
