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
inline constexpr TaskSpec kShell{"tShell", 1, 0, 20000};            // the local console's command shell
inline constexpr TaskSpec kShellRemote{"tShellRem", 1, 0, 20000};   // the network console's shell session
inline constexpr TaskSpec kIoTask{"IOTASK", 4, VX_FP_TASK, 10000};  // the I/O cycle; paces the engine
inline constexpr TaskSpec kConfigWriter{"wrcfg", 5, VX_FP_TASK, 10000};
inline constexpr TaskSpec kSntp{"SNTPTASK", 6, VX_FP_TASK, 4000};
inline constexpr TaskSpec kNetReceive{"tNet0", 50, 0, 10000};      // received frames, through the storm filter
inline constexpr TaskSpec kEthernetWire{"tEthWire", 50, 0, 4000};  // the host interface's frames to the port
inline constexpr TaskSpec kLeds{"LedTask", 50, 0, 2000};
inline constexpr TaskSpec kDhcpClient{"ipdhcpc", 50, 0, 10000};          // the network stack's DHCP client
inline constexpr TaskSpec kHffsCollector{"HFFS", 84, VX_FP_TASK, 4000};  // history flash garbage collector
inline constexpr TaskSpec kMain{"qv_main", 99, VX_FP_TASK, 10000};
inline constexpr TaskSpec kEthernetIP{"EIP", 100, VX_FP_TASK, 10000};  // runs the EtherNet/IP stack
inline constexpr TaskSpec kModbusDriver{"MBD", 101, 0, 4000};          // executes every Modbus slave request
inline constexpr TaskSpec kEngine{"fbexec", 102, VX_FP_TASK, 10000};
inline constexpr TaskSpec kProfinetDevice{"PDUA", 103, VX_FP_TASK, 4000};  // the PROFINET device user layer
inline constexpr TaskSpec kProfinetDcp{"tPnDcp", 50, 0, 4000};             // DCP requests on the host interface
// Modbus master: one task per slave device ("MC00".."MC31") and the unregistered-request device.
inline constexpr TaskSpec kModbusMasterDevice{"MC%02d", 103, 0, 4000};
inline constexpr TaskSpec kModbusMasterUnregistered{"MCUR", 103, 0, 4000};
inline constexpr TaskSpec kModbusListener{"MBL", 104, 0, 4000};
inline constexpr TaskSpec kModbusConnection{"MBC%02d", 104, 0, 4000};  // one per slot, named by the slot
inline constexpr TaskSpec kModbusSerial{"MBS", 104, 0, 4000};          // the RS-485 port's protocol
inline constexpr TaskSpec kArchiver{"AMAT", 104, VX_FP_TASK, 6000};    // copies history to USB and FTP
inline constexpr TaskSpec kBonjourInit{"BONJI", 104, 0, 4000};         // registers the DNS-SD services
inline constexpr TaskSpec kBonjour{"BONJ", 104, 0, 49512};             // runs the multicast DNS core
inline constexpr TaskSpec kNvol{"nvol", 105, 0, 0x1388};
inline constexpr TaskSpec kPrinter{"PRINTER", 106, VX_FP_TASK, 10000};     // drives the USB printer
inline constexpr TaskSpec kEmail{"EMAIL", 107, VX_FP_TASK, 10000};         // sends the queued mails
inline constexpr TaskSpec kUpgradeInstall{"UPGRADE", 112, 0, 4000};        // installs a waiting package, then restarts
inline constexpr TaskSpec kUpgradeCopy{"upgrade", 112, 0, 4000};           // copies a package to /startup on request
inline constexpr int kUpgradeCopyingPriority = 10;                         // the copy task while it copies
inline constexpr TaskSpec kPing{"ping", 112, 0, 4000};                     // pings a Modbus master slave on request
inline constexpr TaskSpec kGzipExtract{"gzipExtractTask", 150, 0, 10000};  // a package into the extraction pipe
inline constexpr TaskSpec kFtpdTask{"tFtpdTask", 149, 1, 12000};           // accepts FTP control connections
inline constexpr TaskSpec kFtpdServ{"tFtpdServ%d", 155, 1, 12000};         // one per FTP session, numbered
inline constexpr TaskSpec kTelnetConsole{"CONSOLE", 120, 0, 3000};         // accepts network console connections
inline constexpr TaskSpec kConsoleLogin{"tConLogin", 120, 0, 3000};        // logs in one network console connection
inline constexpr TaskSpec kRecording{"DRET", 170, VX_FP_TASK, 4000};       // the one writer of the history files
// The local history server, one task per history connection ("UHH0".."UHH3"), and its refresher.
inline constexpr TaskSpec kUhhServer{"UHHS", 200, 0, 4000};
inline constexpr TaskSpec kUhhConnection{"UHH?", 200, 0, 4000};
inline constexpr TaskSpec kUhhRefresher{"UHHR", 200, 0, 4000};
inline constexpr TaskSpec kBattery{"BatteryTask", 200, 0, 2000};
inline constexpr TaskSpec kCheckPassword{"CHKPASS", 252, VX_FP_TASK, 12000};  // one per password entry
inline constexpr TaskSpec kCheckEPassword{"CHKEPASS", 252, VX_FP_TASK, 12000};
inline constexpr TaskSpec kAppWatchdog{"AWDG", 253, 0, 4000};
inline constexpr int kAppWatchdogBusyPriority = 111;                     // while a web key is generated
inline constexpr TaskSpec kSslCert{"SSL_CERT", 112, VX_FP_TASK, 10000};  // the web key from a new MAC address
inline constexpr TaskSpec kWebTask{"WEB", 254, VX_FP_TASK, 0x10000};     // the web server

}  // namespace task_table

inline TASK_ID taskSpawn(const TaskSpec& spec, TaskEntry entry, std::intptr_t arg) {
    return taskSpawn(spec.name, spec.priority, spec.options, spec.stackSize, entry, arg);
}
