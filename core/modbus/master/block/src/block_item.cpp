// A data item's cycle: create its transaction, show what a read brought, hand a write its value,
// and recreate the transaction after a parameter change.
#include "block_state.h"
#include "master/mc_device.h"
#include "master_block/profiles.h"
#include "shell/console_out.h"

namespace mbdevice {

namespace {

// These values go into pv_status; sendWrite's side also compares value_status with STATUS_GOOD to
// choose between the value and its fallback.
enum ChannelStatus : u8 { STATUS_GOOD = 0, STATUS_OFF = 1, STATUS_ERROR = 7, STATUS_NO_DATA = 9 };

bool isRead(u8 function) { return function >= 1 && function <= 4; }
bool isWrite(u8 function) { return function == 5 || function == 6 || function == 16; }

// A scaling of zero or less selects no scaling, while the raw figure is still passed along to the
// transaction.
ENUM_MCScalingTypes scalingOf(const ModbusDevice_nv_t* nv) {
    return nv->scaling > 0 ? MC_SCALE_DECIMAL_POINT : MC_SCALE_NONE;
}

mc_dataWriteDouble* newWrite(const ModbusDevice_nv_t* nv, ENUM_MCUpdateIntervals priority) {
    return mc_dataWriteDouble::newTransaction(nv->slave, priority, static_cast<ENUM_MCFunctionCodes>(nv->function_code),
                                              static_cast<u16>(nv->modbus_address.get()),
                                              static_cast<ENUM_MCDataTypes>(nv->data_type), scalingOf(nv), 0.0, 0.0,
                                              nv->scaling);
}

// Runs in each ordinary cycle that finds no transaction, so a case that leaves the pointer null
// comes back here next cycle. An Off item stays that way on purpose and reports MC_IDLE.
void create(ItemState& it, const ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram) {
    if (ModbusDevice_profiles_is_off_param(nv->param_list)) {
        ram->status = MC_IDLE;
        return;
    }
    const auto priority = static_cast<ENUM_MCUpdateIntervals>(nv->priority);
    if (isRead(nv->function_code)) {
        it.transaction = mc_dataReadDouble::newTransaction(
            nv->slave, priority, static_cast<ENUM_MCFunctionCodes>(nv->function_code),
            static_cast<u16>(nv->modbus_address.get()), static_cast<ENUM_MCDataTypes>(nv->data_type), scalingOf(nv),
            0.0, 0.0, nv->scaling, nv->bit_position);
    } else if (isWrite(nv->function_code)) {
        // An acyclic write gets no transaction here: sendWrite() takes a non-null pointer to mean
        // that a send is already under way, and builds one only when ram->send is set.
        if (priority != MC_ACYCLIC) it.transaction = newWrite(nv, priority);
    } else {
        shell::consolePrintf("Unsupported function code %d\r\n", nv->function_code);
    }
}

void showRead(ItemState& it, const ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram) {
    // Without a transaction, as for an Off item, old readings and alarms are cleared so that they
    // don't linger on display.
    if (it.transaction == nullptr) {
        ram->pv = 0.0f;
        ram->pv_status = STATUS_OFF;
        ram->alm_status = 0;
        ram->chan_alm_status = 0;
        return;
    }
    auto* read = static_cast<mc_dataReadDouble*>(it.transaction);
    // Status and value are taken under one lock so that they belong to the same answer.
    read->lock();
    const ENUM_MCStatus status = read->getStatus();
    if (status == MC_SUCCESS) {
        ram->pv = static_cast<f32>(read->readValue());
        ram->pv_status = STATUS_GOOD;
    } else {
        // A pending or failed read leaves ram->pv at its last good value and changes only the
        // status, to 9 while pending and 7 otherwise.
        ram->pv_status = status == MC_PENDING ? STATUS_NO_DATA : STATUS_ERROR;
    }
    read->unlock();
    ram->status = status;
    // The alarms and the digital state come from the retained pv, so they also hold through a
    // failed read: with pv at 1.0 and a time-out, pv_status becomes 7 while alm_status stays 1.
    const f32 pv = ram->pv.get();
    if (ModbusDevice_profiles_is_sys_alarm_param(nv->param_list)) ram->alm_status = pv > 0 ? 1 : 0;
    if (ModbusDevice_profiles_is_chan_alarm_param(nv->param_list))
        ram->chan_alm_status = static_cast<u8>(static_cast<i32>(pv));
    if (ModbusDevice_profiles_is_read_digital_param(nv)) ram->digital = pv > 0 ? 1 : 0;
}

// The order decides when classes overlap: the parameter's own class wins over the digital test,
// which also looks at the function code. With function 5 and set at 3 the item sends 1; an
// analogue item sends value only while value_status is 0, else fall_back.
f64 valueToSend(const ModbusDevice_nv_t* nv) {
    if (ModbusDevice_profiles_is_one_only(nv->param_list)) return 1.0;
    if (ModbusDevice_profiles_is_auto_man_param(nv->param_list)) return nv->mode;
    if (ModbusDevice_profiles_is_write_digital_param(nv)) return nv->set & 1;
    return nv->value_status == STATUS_GOOD ? nv->value.get() : nv->fall_back.get();
}

void sendWrite(ItemState& it, const ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram) {
    const f64 value = valueToSend(nv);
    // An acyclic write is one shot spread over cycles: a non-zero send creates the transaction,
    // later cycles poll it, and the first status other than pending clears send and asks for the
    // transaction to be dropped. Until then a changed value is not picked up.
    if (nv->priority == MC_ACYCLIC) {
        if (ram->send == 0) return;
        if (it.transaction == nullptr) {
            auto* write = newWrite(nv, MC_ACYCLIC);
            write->writeValue(value);
            it.transaction = write;
            if (write->getStatus() == MC_MASTER_REJECT) {  // the value does not fit its type: nothing goes out
                ram->status = MC_MASTER_REJECT;
                it.recreate = true;
                ram->send = 0;
            }
            return;
        }
        ram->status = it.transaction->getStatus();
        if (ram->status != MC_PENDING) {
            it.recreate = true;
            ram->send = 0;
        }
        return;
    }
    // A cyclic write keeps its transaction and gets a fresh value each cycle, under the lock.
    if (it.transaction == nullptr) return;
    auto* write = static_cast<mc_dataWriteDouble*>(it.transaction);
    write->lock();
    write->setEnable(true);
    write->writeValue(value);
    ram->status = write->getStatus();
    write->unlock();
}

// May take several cycles. While getDeleteSafe() returns true the transaction is only unregistered
// and the flag stays set; once it returns false the transaction goes to release() and the pointer
// is cleared.
void recreate(ItemState& it, ModbusDevice_ram_t* ram) {
    if (it.transaction == nullptr) {
        it.recreate = false;
        return;
    }
    if (it.transaction->getDeleteSafe()) {
        it.transaction->setUnregister();
        ram->pv_status = STATUS_NO_DATA;
        return;
    }
    release(it.transaction);
    it.transaction = nullptr;
    it.recreate = false;
}

}  // namespace

void itemConfigure(u8 instance) { ModbusDevice_update_data_item_for_new_slave(instance); }

void itemExecute(u8 instance) {
    // The instance must lie from kSlaves up to kInstances - 1, because slaves occupy the lower
    // numbers and the subtraction is not checked here.
    ItemState& it = state().items[instance - kSlaves];
    const ModbusDevice_nv_t* nv = nvOf(instance);
    ModbusDevice_ram_t* ram = ramOf(instance);
    // An item turned Off (a new profile of its slave) lets its transaction go.
    if (it.transaction != nullptr && ModbusDevice_profiles_is_off_param(nv->param_list)) it.recreate = true;
    // A recreate cycle does nothing else, so the new transaction appears in the next cycle at the
    // earliest, built from the parameters as they are then.
    if (it.recreate) {
        recreate(it, ram);
        return;
    }
    if (it.transaction == nullptr) create(it, nv, ram);
    if (isRead(nv->function_code)) showRead(it, nv, ram);
    if (isWrite(nv->function_code)) sendWrite(it, nv, ram);
}

// Sets only the flag; itemExecute() does the work in the item's own cycle. Slave instances and
// numbers out of range are ignored.
void requestRecreate(u8 instance) {
    if (instance >= kSlaves && instance < kInstances) state().items[instance - kSlaves].recreate = true;
}

}  // namespace mbdevice
