// The instrument's service behind each start-up step. A step whose service comes with a later
// subsystem is a named placeholder here, the one place that subsystem fills in; the order of the
// steps never changes (qv_main.cpp).
#include <cstdio>
#include <cstring>
#include <string>

#include "app_watchdog/app_watchdog.h"
#include "base/be.h"
#include "board/board_startup.h"
#include "board/identity.h"
#include "board/leds.h"
#include "board/memory_map.h"
#include "board/serial.h"
#include "board/spi_scheduler.h"
#include "board/storm.h"
#include "board/watchdog.h"
#include "console/console_menus.h"
#include "dbstart/db_startup.h"
#include "dnssd/bonjour.h"
#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "exchange/exchange.h"
#include "flashvol/flash_vol.h"
#include "ftp/ftpd.h"
#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "io_spi/io_task.h"
#include "io_spi/io_test_commands.h"
#include "io_spi/qio_module.h"
#include "ios/ios.h"
#include "kernel/task_table.h"
#include "lists/endian.h"
#include "master/mc_device.h"
#include "master/mc_diagnostics.h"
#include "master/telnet_console.h"
#include "net/ipnet.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"
#include "param/passwords.h"
#include "powerfail/power_fail.h"
#include "queues/queue_set.h"
#include "qv_web/web_certs.h"
#include "sntp/sntp_task.h"
#include "startup/app_start.h"
#include "startup/archiver_block.h"
#include "startup/diagnostics_key.h"
#include "startup/recording_block.h"
#include "startup/startup_steps.h"
#include "startup/system_block.h"
#include "systime/system_ticks.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_instructions.h"
#include "usertable/security_startup.h"
#include "usertable/user_table.h"

namespace {

constexpr const char* kCertificateFile = "/startup/certs/server.pem";

// ---- Services of later subsystems (each one call, filled in where the service lands) ---------

// The instrument's RS-485 port; without it the serial task finds no port and the rest runs on.
void openSerialPort() {
    if (sysSerialInit() != 0) std::printf("qv_main: no serial port %s\n", SERIAL_DEVICE);
}

// The Modbus master's device tasks (the block set-up's part), polling the slaves on 502 unless the
// board moves their port, and its shell diagnostics with the network console.
void createModbusMasterTasks() {
    mc_deviceRunnable::setTaskPriority(static_cast<u8>(task_table::kModbusMasterDevice.priority));
    mc_deviceRunnable::setTaskStack(static_cast<u16>(task_table::kModbusMasterDevice.stackSize));
    mc_deviceRunnable::setSlavePort(static_cast<u16>(boardPortOverride("modbus_master", 502)));
    mc_deviceRunnable::setNumberOfDevices(mc_deviceRunnable::kMaxDevices);
    setTelnetConsolePort(static_cast<u16>(boardPortOverride("telnet", 23)));
    master::registerShellCommands();
}

// The system health block, the recording engine and the archiver, and the Modbus master's devices.
void create_fblocks() {
    create_system_block();
    create_recording_block();
    create_archiver_block();
    createModbusMasterTasks();
}
// The local history server on loopback (the board may move its port) and its refresher.
void startHistoryServer() {
    history::uhhSetServerPort(static_cast<u16>(boardPortOverride("history", history::kUhhServerPort)));
    history::uhhInitialise(task_table::kUhhServer.priority, task_table::kUhhServer.stackSize,
                           task_table::kUhhConnection.priority, task_table::kUhhConnection.stackSize,
                           task_table::kUhhRefresher.priority, task_table::kUhhRefresher.stackSize, 20000);
    history::uhhCreateSocketServer();
    history::uhhCreateRefresher();
    history::uhhSetOwnInstrument(static_cast<u32>(g_macAddress[3] << 16 | g_macAddress[4] << 8 | g_macAddress[5]));
}
void generateCertificate(const u8* mac) { generate_ssl_ecc_certs(mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]); }
// DNS-SD is off unless board.toml turns it on.
void startDnssd() {
    if (boardDnssdEnabled()) Bonjour_configure();
}

// ---- Steps -----------------------------------------------------------------------------------

bool createEngineStartedSem() {
    g_FBEngineStartedSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    return g_FBEngineStartedSem != nullptr;
}

// The interface stays down until the network block applies its settings in its first cycle.
void attachNetwork() {
    ipAttach(0, "motetsec");
    ipnet_if_set_mac("motetsec0", sysQuillmereGetMACAddress());  // the DHCP client's hardware address
    ifconfig("motetsec0 down");
    SetNewSeedtoRandomGenerator();  // the stack reseeds its generator as it starts
}

// The window's place in the battery-backed SRAM, not where the host happened to map it.
void printNvRam() {
    std::printf("Start NV ram start %lx size %ld\n", static_cast<unsigned long>(SRAM_BOOT_LINE_SIZE),
                static_cast<long>(nvRamGetSize()));
}

// While a cut boot ROM rewrite leaves the boot flash erased, the address it kept on /system holds.
void copyMacAddress() {
    std::memcpy(g_macAddress, sysQuillmereGetMACAddress(), sizeof g_macAddress);
    upgrading::keptMacAddress(g_macAddress);
    g_macAddress_ul = load_be<u32>(g_macAddress);
}

// The application watchdog, with the power-fail task's hook as its warning: an imminent watchdog
// restart is handled like a power failure.
bool installWatchdog() {
    applicationWatchdogSetPowerFailRoutine(power_fail_isr);
    return installApplicationWatchdog() == 0;
}

// The I/O task paces the engine and loads system time from the clock chip once the backplane
// cycle runs. The I/O test commands join the local console's shell.
bool startIoTask() {
    if (initIoMessageScheduler() != 0) return false;
    ioRegisterTestCommands();
    return create_sntp_task();
}

void ioSetOperatingModePrimary() { QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY); }

void hookStormProtection() { sysQuillmereEtherRateProtHookAdd(0, etherRateProtection); }
void postComplete() { sysQuillmerePostMessage(POST_COMPLETE, 1, "POST COMPLETE"); }

bool startDatabase() {
    bool ok = nvol_allocate_memory();
    ok = create_nvol_task(g_FBEngineStartedSem) && ok;
    nvol_database_startup_operations();
    initialise_RAM_passwords();
    return ok;
}

void verifyChecksums() {
    nvol_generate_checksums();
    nvol_verify_all_checksums();
}

bool createQueuesBlocksTasks() {
    const bool ok = create_queues() == 0;
    create_fblocks();
    create_tasks();
    return ok;
}

void loadUserSecurity() { initialise_security(); }

// On 21 unless board.toml moves it; the server reports on the console where it listens.
void startFtpServer() {
    ftpdServerPort = boardPortOverride("ftp", ftpdServerPort);
    ftpdInit(nullptr, 0);
}

bool diagnosticsKey() { return diagnostics_key_present() == 1; }
bool startEngine() { return CreateFBExecutionEngine() != ERROR; }

bool certificatePresent() {
    ios::FileStat st{};
    return ios::iosStat(kCertificateFile, &st) == 0;
}

}  // namespace

const StartupSteps& default_startup_steps() {
    static const StartupSteps steps{
        createEngineStartedSem,
        attachNetwork,
        printNvRam,
        copyMacAddress,
        invalid_nvol_parameter_storage,
        installWatchdog,
        fram_initialise,
        startIoTask,
        create_power_fail_task,
        hookStormProtection,
        postComplete,
        ioSetOperatingModePrimary,
        IOModulesFitted,
        startDatabase,
        showSerialMenu,
        openSerialPort,
        showUserSerialMenu,
        verifyChecksums,
        initialise_x,
        startFtpServer,
        endianInitialise,
        autoInstall,
        upgradeCheck,
        createQueuesBlocksTasks,
        startHistoryServer,
        hffsInstall,
        loadUserSecurity,
        diagnosticsKey,
        startEngine,
        certificatePresent,
        generateCertificate,
        startDnssd,
    };
    return steps;
}
