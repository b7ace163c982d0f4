#include "startup/service_wiring.h"
#include "startup/system_block.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "access/security_services.h"
#include "audit/audit_trail.h"
#include "base/be.h"
#include "batch/batch.h"
#include "board/board_startup.h"
#include "board/identity.h"
#include "board/leds.h"
#include "board/spi_scheduler.h"
#include "board/spi_sender.h"
#include "board/watchdog.h"
#include "custom_message/message_text.h"
#include "dbstart/cold_start.h"
#include "dbstart/db_startup.h"
#include "dbstart/safe_parameters.h"
#include "device_data/read_device_data.h"
#include "dnssd/bonjour.h"
#include "encryption/device_idm_encryption.h"
#include "engine/engine.h"
#include "engine/engine_services.h"
#include "ethernetip/ethernetip.h"
#include "flashvol/flash_vol.h"
#include "group/group.h"
#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "instrument/instrument_nvol_hooks.h"
#include "instrument/instrument_records.h"
#include "io_blocks/io_module.h"
#include "io_spi/io_data.h"
#include "io_spi/io_functions.h"
#include "io_spi/module_types.h"
#include "io_spi/qio_module.h"
#include "ios/ios.h"
#include "kernel/task_table.h"
#include "mbtcp/fb_modbus.h"
#include "modbus_master_wiring.h"
#include "network/network.h"
#include "network/network_directory.h"
#include "nvmem/config_image.h"
#include "nvmem/graphical_wiring.h"
#include "nvol/nvol.h"
#include "nvol/nvol_hooks.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "param/seams.h"
#include "password_check/password_check.h"
#include "profinet_io/dua.h"
#include "profinet_io/profinet_io.h"
#include "qv_web/qv_web.h"
#include "qv_web/web_certs.h"
#include "slave/factory_mode.h"
#include "slave/identity.h"
#include "slave/modbus_tab.h"
#include "slave/net_settings.h"
#include "slave/request.h"
#include "sntp/sntp_task.h"
#include "startup/app_start.h"
#include "startup/profinet_wiring.h"
#include "startup/recording_block.h"
#include "steriliser/steriliser.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"
#include "ui_state/velk_ui.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_task.h"
#include "usertable/security_environment.h"
#include "usertable/user_table.h"

namespace {

void spawnCertificateTask();

constexpr u16 kFactoryModeBit = 0x80;

// The Modbus slave listens on every local address, on 502 unless board.toml moves it.
void createModbusBlock(EngineServices& services) {
    if (g_pModbusFB == nullptr) {
        g_pModbusFB = new fb_modbus(
            MbListenConfig{0, static_cast<u16>(boardPortOverride("modbus", 502)), "board.toml [ports] modbus"});
    }
    services.system_blocks[FB_MODBUS] = {C_inter_modbus_start, C_inter_modbus_recreate, C_inter_modbus_update,
                                         g_pModbusFB};
    FactoryHooks factory;
    factory.engine_factory_bit = [](bool set) {
        if (set) {
            g_Requested_FBlock_Mode.fetch_or(kFactoryModeBit);
        } else {
            g_Requested_FBlock_Mode.fetch_and(static_cast<u16>(~kFactoryModeBit));
        }
    };
    factory.leds_all = [](bool on) { on ? sysQuillmereLedsAllOn() : sysQuillmereLedsAllOff(); };
    factory.zero_mac_address = [] {
        const u8 zero[6] = {};
        sysWriteMACAddress(zero);
    };
    factory.mac_address_valid = [] {
        const u8* mac = sysQuillmereGetMACAddress();
        const u32 word = load_be<u32>(mac);
        return word != 0 && word != 0xFFFFFFFFu;
    };
    factory.provision_mac_address = [](const u8 mac[6]) {
        if (sysWriteMACAddress(mac) != 0) return false;
        std::memcpy(g_macAddress, mac, sizeof g_macAddress);
        g_macAddress_ul = load_be<u32>(mac);
        g_fs_serial = load_be<u16>(mac + 4);
        spawnCertificateTask();
        return true;
    };
    mbslave::set_factory_hooks(factory);
}

// The engine keeps the table by pointer; the instrument is one, so the entries need no context.
EngineServices& engineServices() {
    static EngineServices services;
    return services;
}

void installEngineServices() {
    EngineServices& services = engineServices();
    services.elapsed_ticks = [](void*) { return get_elapsed_ticks(); };
    // The I/O task paces the engine; the clock advances by the I/O cycle's counts.
    services.maintain_system_ticks = [](void*, u32 ticks) { maintain_system_ticks(ticks); };
    services.watchdog_reset_now = [](void*) { sysQuillmereWatchdogResetNow(); };
    services.set_configuration_revision = [](void*) { nvol_set_configuration_revision(); };
    services.set_security_revision = [](void*) { nvol_set_security_revision(); };
    services.clear_factory_password = [](void*) { instrument_clear_factpass(); };
    services.compare_config_file = [](void*) { return compare_config_file(); };
    services.write_config_file = [](void*) { return write_config_file(); };
    services.cold_start_active = [](void*) { return dbstart::cold_start_active(); };
    services.in_runtime_nvol_table = [](void*, CISP cisp) { return is_not_in_runtime_nvol_table(cisp) == 0; };
    services.is_safe_parameter = [](void*, CISP cisp) { return is_safe_parameter(cisp); };
    services.profinet_execute = [](void*, u8) { ProfinetIO_device_execute(); };
    createModbusBlock(services);
    services.ethernetip_execute = [](void*, u8 mode) { EthernetIP_sever_execute(mode); };
    engine_set_services(&services);
}

// The user-interface block's access level and page are what the parameter database checks
// against; this host has no front panel, so they change only through the block's parameters.
void installParamHooks() {
    static const ParamHooks hooks = [] {
        ParamHooks h = instrument_nvol_param_hooks();
        h.ui_access_level = [](void*) { return velk_ui_level(); };
        h.ui_page = [](void*) { return velk_ui_current_page(); };
        return h;
    }();
    param_ports::set_hooks(&hooks);
}

// Message texts name live values by Modbus register.
void installMessageRegisterMap() {
    static const MessageRegisterMap map{
        [](u16 reg) { return get_cisp_in_modbus_tab(locate_param_in_modbus_tab(reg)); }};
    message_set_register_map(&map);
}

void installNvolHooks() {
    NvolHooks hooks;
    instrument_fill_nvol_hooks(hooks);
    hooks.set_system_time = set_system_time;
    hooks.watchdog_power_pat = SysQuillmereWatchdogPowerPat;
    hooks.network_security_parameter = network_security_parameter;
    nvol::set_hooks(hooks);
}

// The points' adjustment and the AI8 user calibration, through the I/O module blocks and the I/O
// function interface.
void installInstrumentIoHooks(InstrumentHooks& hooks) {
    hooks.input_adjusted = io_module_ai_get_input_is_adjusted;
    hooks.input_pv = io_module_ai_get_pv;
    hooks.output_adjusted = io_module_ao_get_output_is_adjusted;
    hooks.set_output_measured = io_module_ao_set_output_adjust_measured_value;
    hooks.set_input_adjust_mode = io_module_ai_set_input_adjust_mode;
    hooks.set_input_adjust_target = io_module_ai_set_input_adjust_target_value;
    hooks.set_output_adjust_mode = io_module_ao_set_output_adjust_mode;
    hooks.output_is_volts = io_module_point_is_output_Volts;
    hooks.io_module_instances = io_module_get_number_of_instances;
    static const QioSystem* const sys = &Q5810IOSystem_16w;
    hooks.cal_start = [](u8 slot, u8 point, u32 type) { qioQ5100AICalPointCalibrationStart(sys, slot, point, type); };
    hooks.cal_set_range = [](u8 slot, u8 point, u8 range) {
        qioQ5100AICalSetCalibrationRange(sys, slot, point, 0, range);
    };
    hooks.cal_restart_measurement = [](u8 slot, u8 point) { qioQ5100AICalRestartMeasurement(sys, slot, point); };
    hooks.cal_set_point = [](u8 slot, u8 point, f32 value) {
        qioQ5100AICalSetActualCalibrationPoint(sys, slot, point, 0, 0, 0, value);
    };
    hooks.cal_complete = [](u8 slot, u8 point) { qioQ5100AICalPointCalibrationComplete(sys, slot, point); };
    hooks.cal_abort = [](u8 slot, u8 point) { qioQ5100AICalPointCalibrationAbort(sys, slot, point); };
    hooks.set_expected_type = [](u8 slot, u8 type, u8 cycle) { qioQ5100ModuleSetExpectedType(sys, slot, type, cycle); };
    hooks.set_process_word = [](u8 slot, u16 word) { qioQ5100AICalSetProcessWord(sys, slot, word); };
}

void installInstrumentHooks() {
    InstrumentHooks hooks;
    hooks.board_version = sysQuillmereGetBoardVersion;
    hooks.bootrom_version = sysQuillmereGetBootromVersion;
    hooks.adjusting_database = nvol_adjusting_database;
    hooks.erase_graphical_wiring = [] { sysWriteGraphicalWiring(nullptr, 0, 0, 1); };
    hooks.usb_inserted = [] { return sysQuillmereUsbDeviceInserted() != 0; };
    hooks.usb_overcurrent = [] { return sysQuillmereUsbInOvercurrent() != 0; };
    hooks.set_led = [](u8 led, u8 state) { sysQuillmereSetLedState(led, state); };
    hooks.reset_now = sysQuillmereWatchdogResetNow;
    hooks.factory_comms_authorised = mb_factory_comms_authorised;
    hooks.diagnostics_mode = [] { return c_in_diagnostics_mode.load() != 0; };
    hooks.upgrade_initiate = [] { C_inter_upgrade_initiate(g_pUpgradeTask); };
    hooks.upgrade_copy_status = [] { return C_inter_upgrade_copy_status(g_pUpgradeTask); };
    // The backplane and the modules the I/O system found on it.
    hooks.max_modules = [] { return qioQ5100GetMaximumNumberOfModules(&Q5810IOSystem_16w); };
    hooks.slot_module_type = [](u8 slot) { return static_cast<u8>(qioQ5100ModuleGetType(&Q5810IOSystem_16w, slot)); };
    hooks.module_major_version = [](u8 slot) { return qioQ5100ModuleGetMajorVersion(&Q5810IOSystem_16w, slot); };
    hooks.module_minor_version = [](u8 slot) { return qioQ5100ModuleGetMinorVersion(&Q5810IOSystem_16w, slot); };
    hooks.module_process_word = [](u8 slot) { return qioQ5100AICalGetProcessWord(&Q5810IOSystem_16w, slot); };
    installInstrumentIoHooks(hooks);
    instrument_set_hooks(hooks);
}

// A group records only onto the history drive: without a usable one it reads Not Recording,
// whatever the recording engine decided for it.
u8 groupRecordingStatus(u8 group) {
    constexpr u8 kNotRecording = 0;
    return historyDriveUsable() ? C_inter_dre_status(g_pDreFB, group) : kNotRecording;
}

// The recording groups' figures of the history drive: the size of its flash region and the free
// space its file system reports (none while it is not installed).
void installGroupHooks() {
    GroupHooks hooks;
    hooks.history_drive_size = [] { return u64{sizeofHistoryDrive()}; };
    hooks.recording_status = groupRecordingStatus;
    hooks.recording_interval_ms = [](u8 group) {
        const fb_dre* block = g_pDreFB;
        if (block == nullptr) return getRecordingInterval(group);
        return static_cast<i32>(u64{block->activeInterval(group)} * 1000 / get_ticks_per_second());
    };
    hooks.set_zoom_limit_hi = velk_ui_set_zoom_limit_hi;
    hooks.history_drive_free = [] {
        ios::FsStat fs;
        if (ios::iosStatfs(getFlashVolName(FLASH_DRIVE_HISTORY), &fs) != 0) return u64{0};
        return u64{fs.blockSize} * fs.freeBlocks;
    };
    group_set_hooks(hooks);
}

// What the upgrade steps need of start-up: the common restart and the MAC address check; the
// install host is probed over the network.
void installUpgradeHooks() {
    static const UpgradeHooks hooks{rebootProduct, mac_address_valid, nullptr};
    upgrade_set_hooks(&hooks);
}

// The clock advances and trims itself by the I/O cycle's counts.
void installSystemTimeHooks() {
    system_ticks_set_io_hooks(
        {[] { sysQuillmereSpiMessageSchedulerTimeSlip(getIoMessageSchedulerExpendableTimeSlot()); },
         io_reset_accumulated_ticks});
}

void installSntpHooks() {
    SntpHooks hooks;
    hooks.sntp_enabled = netGetSNTPEnabled;
    hooks.server_text = netGetSNTPServerIP;
    hooks.mac_last_byte = [] { return g_macAddress[5]; };
    hooks.set_time_slip_offset = sysQuillmereSpiMessageSchedulerSetTimeSlipOffset;
    hooks.set_clock_setting = instrument_set_epoch_seconds;
    sntp_set_hooks(hooks);
}

// The security revision is stored without the parameter-database semaphore: callers hold the
// security mutex, and writers take the semaphore before that mutex, never after it.
void storeSecurityRevision(i32 revision) {
    nvol_write_record().security_revision = static_cast<u32>(revision);
    if (instrument_get_security_revision() != revision) g_instrument_msg_flags.fetch_or(NVOL_MSG_SECURITY_REVISION);
    instrument_set_security_revision(revision);
    store_write_record();
}

// A CA installed on /system signs the directory server's certificate; without one the host's
// trusted authorities do. Either way the certificate is verified.
constexpr const char* kDirectoryCaFile = "/system/certs/cacert.pem";

DirectorySettings directorySettings(void*) {
    DirectorySettings base;
    ios::FileStat stat{};
    if (ios::iosStat(kDirectoryCaFile, &stat) == 0) base.ca_file = ios::iosHostPath(kDirectoryCaFile).value_or("");
    return directory_settings_from_network(base);
}

// The instrument is one: its entries need no context.
constexpr u32 kDirectoryFailureAlarm = 34;

constexpr SecurityEnvironment kSecurityEnvironment{
    .now_utc_ms =
        [](void*) {
            f64 utc = 0;
            ticks_to_utc(&utc, get_ticks());
            return utc;
        },
    .in_diagnostics_mode = [](void*) { return instInDiagnosticsMode() != 0; },
    .language = [](void*) -> u8 {
        if (instrument_locale_french()) return 1;
        if (instrument_locale_german()) return 2;
        if (instrument_locale_italian()) return 3;
        return instrument_locale_spanish() ? 4 : 0;
    },
    .get_security_revision = [](void*) { return instrument_get_security_revision(); },
    .store_security_revision = [](void*, i32 revision) { storeSecurityRevision(revision); },
    .clear_clone_mode = [](void*) { instrument_clear_clone_mode(); },
    .security_audit =
        [](void*, const char* user, const char* label, const char* new_value, const char* old_value, u8 password,
           u8 force) { return generateSecurityAuditTrail(user, label, new_value, old_value, password, force); },
    // Logins while in diagnostics mode go to the audit trail whatever Record Logins says, and so
    // does every directory bind that sent a password in clear.
    .diagnostics_login =
        [](void*, u16 user, u8 result) {
            if (result == 1) {
                recordLogin(user);
            } else {
                audit_record_refused_login(user);
            }
        },
    .directory_alarm = [](void*, u32 active) { raise_system_alarm(kDirectoryFailureAlarm, active); },
    .plain_directory_bind = [](void*, u16 user) { audit_record_plain_directory_bind(user); },
    .directory_settings = directorySettings,
};

void installSecurityEnvironment() {
    usersecurity::set_environment(&kSecurityEnvironment);
    // The user table answers from power-up. Until start-up loads it, it holds no user and the
    // lockdown it starts in: nobody holds a right, and the FTP server, already listening, tells a
    // client to come back later rather than that its login failed.
    security_ports::set_user_table(&usersecurity::user_table_hooks());
    audit_set_user_name_query([](u16 user) -> const char* {
        thread_local std::string name;
        name = getUserName(user);
        return name.c_str();
    });
    security_ports::set_audit_trail(&audit::trail_hooks());
    // The credential encryption keys on the device data and the instrument's Encryption Nonce,
    // raised after every check.
    static_assert(mbreg::kNoRegister == DEVICE_DATA_NO_REGISTER);
    device_data_set_register_lookup(mbslave::register_of);
    encryption::set_device_data_source(
        {encryption::read_device_data, [] { return static_cast<u32>(instrument_nv()->encryption_nonce.get()); }});
    password_check_set_hooks({instrument_increment_encryption_nonce});
}

// DNS-SD names the instrument by its MAC, its identity registers and the network block's Modbus
// address, and advertises the ports the services really listen on.
void installBonjour() {
    BonjourHooks hooks;
    hooks.mac_address = [] { return static_cast<const u8*>(g_macAddress); };
    hooks.station_name = [](char* out, std::size_t size) {
        std::snprintf(out, size, "%s", g_DuaDeviceConfiguration.stationName);
    };
    hooks.company_code = [] { return mbid::kCompanyCode; };
    hooks.type_code = [] { return mbid::kTypeCode; };
    hooks.modbus_address = [] { return static_cast<u16>(netGetUnitID()); };
    hooks.service_port = [](u8 kind, u16 standard) {
        switch (kind) {
            case BONJOUR_MODBUS: return static_cast<u16>(boardPortOverride("modbus", standard));
            case BONJOUR_ETHERNETIP: return static_cast<u16>(boardPortOverride("ethernetip_io", standard));
            case BONJOUR_HTTP: return static_cast<u16>(boardPortOverride("http", standard));
            default: return standard;
        }
    };
    bonjour_set_hooks(hooks);
}

// The DHCP client, DNS-SD, PROFINET and the Modbus Master block come with their own subsystems;
// each fills in its hook here.
void installNetworkBlock() {
    NetworkHooks hooks;
    hooks.system_alarm = raise_system_alarm;
    hooks.sample_period = exe_get_sample_period;
    hooks.mac_address = [] { return static_cast<const u8*>(g_macAddress); };
    hooks.profinet_ip_changed = ProfinetIO_ip_changed_callback;
    hooks.bonjour_reconfigure = Bonjour_reconfigure;
    network_set_hooks(hooks);
    installBonjour();
    install_profinet_hooks();
    install_modbus_master_hooks();
    network_install();
}

// The register map as the EtherNet/IP task reads it: its own latches, the Modbus value cache.
SlaveContext& eipSlaveContext() {
    static SlaveContext ctx;
    ctx.regs.cache = g_pModbusFB != nullptr ? g_pModbusFB->cache() : nullptr;
    return ctx;
}

// EtherNet/IP binds loopback or the host interface board.toml names, on its three ports.
void installEthernetIP() {
    EthernetIPConfig config;
    config.address = boardHostInterfaceAddress();
    config.encap_port = static_cast<u16>(boardPortOverride("ethernetip", config.encap_port));
    config.io_port = static_cast<u16>(boardPortOverride("ethernetip_io", config.io_port));
    config.broadcast_port = static_cast<u16>(boardPortOverride("ethernetip_broadcast", config.broadcast_port));
    ethernetip_set_config(config);
    EthernetIPHooks hooks;
    // The network block keeps the first octet in the low byte.
    hooks.network_info = [](u32 words[3]) {
        netGetEIPNetworkInfo(words);
        for (int k = 0; k < 3; ++k) {
            u8 bytes[4];
            store_le<u32>(bytes, words[k]);
            words[k] = load_be<u32>(bytes);
        }
    };
    hooks.dhcp_selected = [] { return netGetNonVolConfigData() != nullptr && netGetNonVolConfigData()->ip_type == 1; };
    hooks.dhcp_leased = [] { return g_DHCPRunning != 0; };
    hooks.valid_address = [](const char16be* text) { return netValidIPAddress(text) != 0; };
    hooks.mac_address = [] { return static_cast<const u8*>(g_macAddress); };
    hooks.set_led = sysQuillmereSetLedState;
    hooks.register_read = [](u16 reg, u16* value) { return directModbusR(eipSlaveContext(), reg, value) == MB_OK; };
    hooks.register_write = [](u16 reg, u16 value) { return directModbusW(eipSlaveContext(), reg, value) == MB_OK; };
    ethernetip_set_hooks(hooks);
}

// The web's ports follow board.toml; its sessions log in on the Modbus slave's own port.
void installWeb() {
    WebServiceHooks hooks;
    hooks.http_port = boardPortOverride("http", hooks.http_port);
    hooks.http_alt_port = boardPortOverride("http_alt", hooks.http_alt_port);
    hooks.https_port = boardPortOverride("https", hooks.https_port);
    hooks.modbus_port = boardPortOverride("modbus", hooks.modbus_port);
    hooks.group_recording_status = groupRecordingStatus;
    // The name DNS-SD advertises the instrument by, whether or not the board turns it on.
    hooks.host_name = [](char* out, std::size_t size) {
        char label[sizeof BonjourConfig::hostLabel];
        bonjour_host_label(g_macAddress, label, sizeof label);
        std::snprintf(out, size, "%s.local", label);
    };
    qv_web_set_hooks(hooks);
}

// A first MAC address programmed over Modbus gets the web its key, in a task of its own.
void spawnCertificateTask() {
    taskSpawn(
        task_table::kSslCert,
        [](std::intptr_t) {
            generate_ssl_ecc_certs(g_macAddress[0], g_macAddress[1], g_macAddress[2], g_macAddress[3], g_macAddress[4],
                                   g_macAddress[5]);
        },
        0);
}

// The fitted-module listing: the backplane's slots (none without a scheduler) and the type each
// slot's ident message has accepted.
int ioSlotCount() {
    if (sysQuillmereSpiMessageScheduler == nullptr) return 0;
    const int size = static_cast<u8>(sysQuillmereSpiGetMaxNumberOfModules());
    return size < static_cast<int>(QIO_MAX_MODULES) ? size : static_cast<int>(QIO_MAX_MODULES);
}

int ioModuleType(int slot) {
    return static_cast<int>(qioQ5100ModuleGetType(&Q5810IOSystem_16w, static_cast<u8>(slot)));
}

bool ioModuleIdentityRead(int slot) { return qioQ5100ModuleIdentityRead(&Q5810IOSystem_16w, static_cast<u8>(slot)); }

void installIoModuleSystem() {
    qioSetFactoryCommsQuery(mb_factory_comms_authorised);
    set_io_module_query(ioSlotCount, ioModuleType, ioModuleIdentityRead);
}

}  // namespace

void install_system_block(SystemBlock block, const SystemBlockSteps& steps) {
    engineServices().system_blocks[block] = steps;
}

void install_services() {
    installEngineServices();
    installParamHooks();
    installMessageRegisterMap();
    installNvolHooks();
    installInstrumentHooks();
    batch_block::install_instrument_hooks();
    steriliser_block::install_instrument_hooks();
    installGroupHooks();
    installSystemTimeHooks();
    installSntpHooks();
    installSecurityEnvironment();
    installNetworkBlock();
    installEthernetIP();
    installIoModuleSystem();
    install_alarm_hooks();
    installWeb();
    installUpgradeHooks();
    qv_instrument_install();
}
