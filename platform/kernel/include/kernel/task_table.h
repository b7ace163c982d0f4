#pragma once
// Every task of the instrument with its name, priority, options and stack size, in one place so the
// priorities can be read side by side (they are recorded by the kernel layer, never enforced).
#include "kernel/kernel.h"

struct TaskSpec {
    const char* name;
    int priority;
    int options;
    int stackSize;
};

namespace task_table {

// Interrupt-near work first, the idle pat last.
inline constexpr TaskSpec kPowerFail{"power_fail", 1, VX_FP_TASK, 5000};
inline constexpr TaskSpec kIoTask{"IOTASK", 4, VX_FP_TASK, 10000};  // the I/O cycle; paces the engine
inline constexpr TaskSpec kConfigWriter{"wrcfg", 5, VX_FP_TASK, 10000};
inline constexpr TaskSpec kSntp{"SNTPTASK", 6, VX_FP_TASK, 4000};
inline constexpr TaskSpec kNetReceive{"tNet0", 50, 0, 10000};  // received frames, through the storm filter
inline constexpr TaskSpec kLeds{"LedTask", 50, 0, 2000};
inline constexpr TaskSpec kHffsCollector{"HFFS", 84, VX_FP_TASK, 4000};  // history flash garbage collector
inline constexpr TaskSpec kMain{"qv_main", 99, VX_FP_TASK, 10000};
inline constexpr TaskSpec kEthernetIP{"EIP", 100, VX_FP_TASK, 10000};  // runs the EtherNet/IP stack
inline constexpr TaskSpec kModbusDriver{"MBD", 101, 0, 4000};          // executes every Modbus slave request
inline constexpr TaskSpec kEngine{"fbexec", 102, VX_FP_TASK, 10000};
inline constexpr TaskSpec kModbusListener{"MBL", 104, 0, 4000};
inline constexpr TaskSpec kModbusConnection{"MBC%02d", 104, 0, 4000};  // one per slot, named by the slot
inline constexpr TaskSpec kNvol{"nvol", 105, 0, 0x1388};
inline constexpr TaskSpec kBattery{"BatteryTask", 200, 0, 2000};
inline constexpr TaskSpec kCheckPassword{"CHKPASS", 252, VX_FP_TASK, 12000};  // one per password entry
inline constexpr TaskSpec kCheckEPassword{"CHKEPASS", 252, VX_FP_TASK, 12000};
inline constexpr TaskSpec kAppWatchdog{"AWDG", 253, 0, 4000};

}  // namespace task_table

inline TASK_ID taskSpawn(const TaskSpec& spec, TaskEntry entry, std::intptr_t arg) {
    return taskSpawn(spec.name, spec.priority, spec.options, spec.stackSize, entry, arg);
}
