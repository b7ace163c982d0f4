// The block's entries: cold start, the engine cycle, the rules and the effects of writes.
#include <algorithm>
#include <cstdio>

#include "access/rights.h"
#include "block_state.h"
#include "master/mc_device.h"
#include "master_block/profiles.h"
#include "model/instances.h"
#include "wiring/wire_table.h"

namespace mbdevice {

namespace {

// Gives the Modbus master block its defaults, its cyclic work, the availability of its parameters
// and the effects of writes. Instances 0 to 31 are slaves and 32 to 231 are data items, each with
// its own state. ModbusDevice_execute handles configuration passes, which reset run-time values
// while powerUp is set, and normal passes, which clear that flag. Effects first correct the fields
// that depend on the written one, then call requestRecreate for the item. Transactions that cannot
// be deleted yet wait in the shared state until sweepRetired finds them free.
ModbusDeviceHooks g_hooks;
BlockState* g_state = new BlockState;

// The numbers arrive as plain values in the rule argument, so they must stay in step with the
// callers. Availability tests 1 to 31; effects use 30, 31 and 40 to 45.
enum Rule : u16 {
    RULE_S = 1,
    RULE_ALWAYS = 2,
    RULE_SLAVE = 3,
    RULE_ITEM = 4,
    RULE_ONLINE = 5,
    RULE_LOOPBACK = 6,
    RULE_PING = 7,
    RULE_PV = 10,
    RULE_USER_DEFINED = 11,
    RULE_DATA_TYPE = 12,
    RULE_PRIORITY = 13,
    RULE_VALUE = 14,
    RULE_FALL_BACK = 15,
    RULE_SEND = 16,
    RULE_STATUS = 17,
    RULE_NUMBER = 18,
    RULE_SCALING = 19,
    RULE_BIT_POSITION = 20,
    RULE_MODE = 21,
    RULE_ALM_STATUS = 22,
    RULE_CHAN_ALM_STATUS = 23,
    RULE_SET = 24,
    RULE_DIGITAL = 25,
    RULE_IP_ADDRESS = 30,
    RULE_PROFILE = 31,
    RULE_SLAVE_DEVICE = 40,
    RULE_PARAMETER_LIST = 41,
    RULE_NUMBER_SET = 42,
    RULE_RECREATE = 43,
    RULE_FUNCTION_CODE = 44,
    RULE_DATA_TYPE_SET = 45,
};

bool isReadFunction(u8 f) { return f >= 1 && f <= 4; }
// Functions 5 and 15, the coil writes, are in neither group. Tests written as !isReadFunction
// therefore include them, while tests on isWriteFunction leave them out.
bool isWriteFunction(u8 f) { return f == 6 || f == 16; }
bool oneRegisterType(u8 t) { return t == MC_INT || t == MC_BYTE || t == MC_UINT || t == MC_UBYTE || t == MC_BIT; }

// The instance goes in the upper 16 bits of the parameter key, so instance 40 adds 0x280000. A
// source of -1 means no wire.
bool valueWired(u8 instance) {
    return exe_get_source(ModbusDevice_param::S3_Value | (static_cast<CISP>(instance) << 16)) != static_cast<CISP>(-1);
}

// Decides from the item's own fields whether a parameter applies. A rule number without a case
// counts as available.
bool itemRule(u16 rule, const ModbusDevice_nv_t* nv, const ModbusDevice_ram_t* ram, u8 instance) {
    const u8 p = nv->param_list;
    const bool off = ModbusDevice_profiles_is_off_param(p);
    const bool user = ModbusDevice_profiles_is_user_defined_param(p);
    switch (rule) {
        case RULE_PV:
            return !off && (nv->function_code == 3 || nv->function_code == 4) &&
                   !ModbusDevice_profiles_is_sys_alarm_param(p) && !ModbusDevice_profiles_is_chan_alarm_param(p) &&
                   !ModbusDevice_profiles_is_read_digital_param(nv);
        case RULE_USER_DEFINED: return user;
        case RULE_DATA_TYPE:
            // Functions 1, 2, 5 and 15 are left out because fitDataType holds their type at
            // MC_UBYTE.
            return user && (nv->function_code == 3 || nv->function_code == 4 || isWriteFunction(nv->function_code));
        case RULE_PRIORITY:
            return !off && !ModbusDevice_profiles_is_auto_man_param(p) && !ModbusDevice_profiles_is_one_only(p);
        case RULE_VALUE:
            return !off && isWriteFunction(nv->function_code) && !ModbusDevice_profiles_is_auto_man_param(p) &&
                   !ModbusDevice_profiles_is_one_only(p) && !ModbusDevice_profiles_is_write_digital_param(nv);
        case RULE_FALL_BACK:
            // Applies only to a cyclic write whose Value comes over a wire.
            return isWriteFunction(nv->function_code) && nv->priority != MC_ACYCLIC && valueWired(instance);
        case RULE_SEND: return !isReadFunction(nv->function_code) && nv->priority == MC_ACYCLIC;
        case RULE_STATUS: return !off;
        // With fewer than two instances there is nothing to choose, so Number is not offered.
        case RULE_NUMBER: return !off && ram->instance_hi >= 2;
        case RULE_SCALING:
            return !off && !ModbusDevice_profiles_is_chan_alarm_param(p) &&
                   ModbusDevice_profiles_is_scaled_data_type(nv);
        case RULE_BIT_POSITION: return user && nv->data_type == MC_BIT;
        case RULE_MODE: return !off && ModbusDevice_profiles_is_auto_man_param(p);
        case RULE_ALM_STATUS: return !off && ModbusDevice_profiles_is_sys_alarm_param(p);
        case RULE_CHAN_ALM_STATUS: return !off && ModbusDevice_profiles_is_chan_alarm_param(p);
        case RULE_SET: return ModbusDevice_profiles_is_write_digital_param(nv);
        case RULE_DIGITAL: return ModbusDevice_profiles_is_read_digital_param(nv);
        default: return true;
    }
}

// Slave-only conditions let data items through, because s is null for them. The item rules in turn
// let slaves through by the default branch.
bool ownRule(u16 rule, const ModbusDevice_nv_t* nv, const ModbusDevice_ram_t* ram, u8 instance) {
    const bool slave = instance < kSlaves;
    const SlaveState* s = slave ? &state().slaves[instance] : nullptr;
    switch (rule) {
        case RULE_S:
        case RULE_IP_ADDRESS:
        case RULE_PROFILE: return s == nullptr || !s->searchRunning;
        case RULE_ALWAYS: return true;
        case RULE_SLAVE: return slave;
        case RULE_ITEM: return !slave;
        case RULE_ONLINE: return (nv->online & 1) != 0;
        case RULE_LOOPBACK: return s == nullptr || (!s->searchRunning && !s->loopbackRunning);
        case RULE_PING: return s == nullptr || !s->pingRunning;
        default: return slave || itemRule(rule, nv, ram, instance);
    }
}

// The Function Code and Data Type rules: a type the function cannot carry is replaced.
void fitDataType(ModbusDevice_nv_t* nv) {
    const u8 f = nv->function_code;
    if (f == 1 || f == 2 || f == 5 || f == 15) writeU8(nv->data_type, MC_UBYTE);
    // Function 6 writes a single register, so only the two 16-bit integer types stay; MC_REAL, for
    // example, becomes MC_INT.
    if (f == 6 && nv->data_type != MC_INT && nv->data_type != MC_UINT) writeU8(nv->data_type, MC_INT);
    // The opposite case: a type of one register or less becomes MC_REAL under function 16.
    if (f == 16 && oneRegisterType(nv->data_type)) writeU8(nv->data_type, MC_REAL);
}

void fitScaling(ModbusDevice_nv_t* nv) {
    if (!ModbusDevice_profiles_is_scaled_data_type(nv)) writeU8(nv->scaling, 0);
}

// Items that read may not be acyclic: their limit is 2 instead of 3, and an acyclic priority goes
// back to MC_LOW.
void setPriorityLimit(ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram) {
    ram->priority_lim = isReadFunction(nv->function_code) ? 2 : 3;
    if (isReadFunction(nv->function_code) && nv->priority == MC_ACYCLIC) writeU8(nv->priority, MC_LOW);
}

void itemEffects(u16 rule, ModbusDevice_nv_t* nv, ModbusDevice_ram_t* ram, u8 instance) {
    switch (rule) {
        case RULE_SLAVE_DEVICE: ModbusDevice_update_data_item_for_new_slave(instance); break;
        case RULE_PARAMETER_LIST:
            fitScaling(nv);
            ModbusDevice_profiles_get_param_instances(nv, ram);
            ModbusDevice_profiles_configure_data_item(nv, ram);
            // Must follow the configure call, which can change the Function Code and Priority this
            // step looks at.
            setPriorityLimit(nv, ram);
            break;
        case RULE_NUMBER_SET: ModbusDevice_profiles_configure_data_item(nv, ram); break;
        // Needs no field corrected, but must break rather than return to reach requestRecreate.
        case RULE_RECREATE: break;
        case RULE_FUNCTION_CODE:
            fitDataType(nv);
            setPriorityLimit(nv, ram);
            break;
        case RULE_DATA_TYPE_SET:
            fitScaling(nv);
            fitDataType(nv);
            break;
        // Other rules leave the item's transaction as it is.
        default: return;
    }
    requestRecreate(instance);
}

void powerUpReset(u8 instance, ModbusDevice_ram_t* ram) {
    BlockState& st = state();
    if (instance < kSlaves) {
        SlaveState& s = st.slaves[instance];
        s = SlaveState{};
        ram->search_device = 0;
        ram->search_result = 2;  // Unavailable
        return;
    }
    // Item states are numbered from 0, so instance 32 uses entry 0 and instance 231 entry 199.
    st.items[instance - kSlaves] = ItemState{};
    ram->send = 0;
    ram->status = MC_IDLE;
    ram->pv = 0.0f;
    ram->pv_status = 9;
}

}  // namespace

BlockState& state() { return *g_state; }
const ModbusDeviceHooks& hooks() { return g_hooks; }

// Go by the branch, not the name: a true getDeleteSafe() means the deletion has to wait. Such a
// transaction is unregistered and parked in retired; otherwise it is deleted at once. Either way
// the caller must drop its pointer.
void release(mc_data* transaction) {
    if (transaction == nullptr) return;
    if (transaction->getDeleteSafe()) {
        transaction->setUnregister();
        state().retired.push_back(transaction);
        return;
    }
    mc_data::deleteTransaction(transaction);
}

void sweepRetired() {
    auto& retired = state().retired;
    for (std::size_t i = 0; i < retired.size();) {
        if (retired[i]->getDeleteSafe()) {
            ++i;
            continue;
        }
        mc_data::deleteTransaction(retired[i]);
        // The last entry fills the gap and the index stays put, so the moved entry is tested next.
        // Removing A from A, B, C leaves C, B.
        retired[i] = retired.back();
        retired.pop_back();
    }
}

}  // namespace mbdevice

using namespace mbdevice;

void ModbusDevice_set_hooks(const ModbusDeviceHooks& h) { g_hooks = h; }
const ModbusDeviceHooks& ModbusDevice_hooks() { return g_hooks; }

// Deletes the transactions directly, without the wait that release allows for, so nothing may
// still be using them. References obtained from state() before the call are invalid afterwards.
void ModbusDevice_reset_state() {
    BlockState& st = state();
    for (SlaveState& s : st.slaves) {
        mc_data::deleteTransaction(s.loopback);
        mc_data::deleteTransaction(s.ident);
    }
    for (ItemState& it : st.items) mc_data::deleteTransaction(it.transaction);
    for (mc_data* t : st.retired) mc_data::deleteTransaction(t);
    delete g_state;
    g_state = new BlockState;
}

void ModbusDevice_cold_start(u8, u8* ramBytes, u8* nvBytes, u8 instance) {
    auto* nv = reinterpret_cast<ModbusDevice_nv_t*>(nvBytes);
    auto* ram = reinterpret_cast<ModbusDevice_ram_t*>(ramBytes);
    char text[24];
    if (instance < kSlaves) {
        // Names count from 1: instance 0 becomes "Slave 1".
        std::snprintf(text, sizeof text, "Slave %d", instance + 1);
        writeText(nv->descriptor, 21, text);
        writeU8(nv->online, 0);
        // The instance number, but slave 1's would be 0, below the parameter's lower limit: a
        // limit check would raise it at run time, after the configuration image was taken.
        writeU8(nv->unit_id, std::max<u8>(instance, 1));
        writeU8(nv->retries, 3);
        writeU8(nv->max_block, 124);
        writeU8(nv->profile, 0);
        writeText(nv->ip_address, 18, kDefaultAddress);
        writeF32(nv->timeout, 500.0);
        const u8 rates[] = {0, 3, 4};
        for (u8 i = 0; i < 3; ++i) writeU8(nv->rate[i], rates[i]);
        return;
    }
    // Instance 32 becomes "Data Item 1" and instance 231 "Data Item 200".
    std::snprintf(text, sizeof text, "Data Item %d", instance - 31);
    writeText(nv->descriptor, 21, text);
    writeU8(nv->priority, MC_LOW);
    writeU8(nv->data_type, MC_REAL);
    writeU8(nv->function_code, 3);
    writeF32(nv->modbus_address, 0.0);
    writeF32(nv->fall_back, 0.0);
    writeU8(nv->slave, 0);
    writeU8(nv->number, 1);
    // The Off value differs by profile. Profile 0 is the right one here because the item starts on
    // slave 0, whose cold start sets that profile.
    writeU8(nv->param_list, mbprofile::profile(0)->off());
    writeU8(nv->set, 0);
    writeU8(nv->mode, 0);
    writeF32(nv->value, 0.0);
    writeU8(nv->value_status, 0);
    writeU8(nv->scaling, 0);
    writeU8(nv->bit_position, 0);
    // The limit for a read, matching the Function Code 3 set above.
    ram->priority_lim = 2;
}

void ModbusDevice_execute(u8 mode, u8* ramBytes, u8* nvBytes, u8*, u8 instance) {
    if (instance >= kInstances) return;
    auto* nv = reinterpret_cast<ModbusDevice_nv_t*>(nvBytes);
    auto* ram = reinterpret_cast<ModbusDevice_ram_t*>(ramBytes);
    BlockState& st = state();
    // Instance 0 stands for the start of a round, so the retired list is swept once per round and
    // not for each instance.
    if (instance == 0) sweepRetired();
    if ((mode & FBLOCK_MODE_CONFIG) != 0) {
        // The reset comes before the configure call, which would otherwise have its fresh state
        // wiped.
        if (st.powerUp) powerUpReset(instance, ram);
        if (instance < kSlaves) {
            slaveConfigure(instance);
        } else {
            itemConfigure(instance);
        }
        // The limit lives in RAM, so it is worked out again from the stored Function Code on each
        // configuration pass.
        if (instance >= kSlaves) ram->priority_lim = isReadFunction(nv->function_code) ? 2 : 3;
        return;
    }
    // The first normal pass of any instance ends power-up for the whole block. Later configuration
    // passes then keep the run-time values.
    st.powerUp = false;
    if (instance < kSlaves) {
        slaveExecute(instance);
    } else {
        itemExecute(instance);
    }
}

// Both conditions must hold: the rule fits the record's present state, and the connection has full
// configuration rights.
u8 ModbusDevice_AvailAlt(u16 rule, u8* ramBytes, u8* nvBytes, u8, u8 connection) {
    const auto* nv = reinterpret_cast<const ModbusDevice_nv_t*>(nvBytes);
    const auto* ram = reinterpret_cast<const ModbusDevice_ram_t*>(ramBytes);
    if (!ownRule(rule, nv, ram, instanceOf(nv))) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 ModbusDevice_Effects(u16 rule, u8* ramBytes, u8* nvBytes, u8, u8) {
    auto* nv = reinterpret_cast<ModbusDevice_nv_t*>(nvBytes);
    auto* ram = reinterpret_cast<ModbusDevice_ram_t*>(ramBytes);
    // The instance comes from the record's place in NV, so nvBytes must point at a real record and
    // not at a copy.
    const u8 instance = instanceOf(nv);
    if (rule == RULE_IP_ADDRESS) {
        // A hook result of 0 marks the address as invalid, and the stored text is then replaced.
        if (g_hooks.valid_ip_address != nullptr && g_hooks.valid_ip_address(nv->ip_address) == 0) {
            writeText(nv->ip_address, 18, kInvalidAddress);
        }
    } else if (rule == RULE_PROFILE) {
        // A profile belongs to a slave but decides which parameters its items may select, so the
        // change is carried to the items of that slave.
        ModbusDevice_update_data_items_for_new_profile(instance);
    } else if (instance >= kSlaves) {
        itemEffects(rule, nv, ram, instance);
    }
    return 1;
}
