// Every hook table the instrument's start-up installs, walked entry by entry after the start-up's
// own installation: an entry left empty is a piece of the instrument that never runs, although its
// unit tests (which install their own hooks) pass. The entries empty on purpose are listed here,
// each with its reason.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/security_services.h"
#include "alarm/alm_summary.h"
#include "custom_message/message_text.h"
#include "dnssd/bonjour.h"
#include "encryption/device_idm_encryption.h"
#include "engine/engine_services.h"
#include "ethernetip/ethernetip.h"
#include "group/group.h"
#include "health/fb_system.h"
#include "history/dre_file.h"
#include "history/fb_archiver.h"
#include "history/fb_dre.h"
#include "instrument/batch_hooks.h"
#include "instrument/instrument_hooks.h"
#include "master_block/modbus_device.h"
#include "network/network.h"
#include "nvol/nvol_hooks.h"
#include "param/seams.h"
#include "password_check/password_check.h"
#include "profinet_io/profinet_io.h"
#include "qv_web/qv_web.h"
#include "slave/factory_mode.h"
#include "sntp/sntp_task.h"
#include "startup/archiver_block.h"
#include "startup/recording_block.h"
#include "startup/service_wiring.h"
#include "startup/startup_steps.h"
#include "startup/system_block.h"
#include "systime/system_ticks.h"
#include "testsupport/hook_table.h"
#include "upgrade/upgrade.h"
#include "usertable/security_environment.h"
#include "virtualchan/virtualchan.h"

// Tables holding an array: their members, counted by hand.
template <>
struct testsupport::HookTableMembers<EngineServices> {
    // Kept by hand: when EngineServices gains or loses a member, this number has to follow.
    static constexpr std::size_t count = 15;
};
template <>
struct testsupport::HookTableMembers<AmLiveValues> {
    static constexpr std::size_t count = 8;
};

namespace {

// An entry empty on purpose, and why.
struct Deliberate {
    // Address of the member inside the installed table itself; walk() compares it with the address
    // of each empty entry, so a member of a copied table would never match.
    const void* entry;
    const char* reason;
};

// Installs the services and blocks as the start-up does, then checks each table against one shared
// list of exceptions.
class StartUpHookTables : public ::testing::Test {
protected:
    // The test reaches three of the tables through g_pSystemFB, g_pDreFB and g_pArchiverFB, so the
    // blocks have to exist before its body runs.
    void SetUp() override {
        install_services();
        create_system_block();
        create_recording_block();
        create_archiver_block();
    }

    // Walks the table the start-up installed; a table never installed fails whole.
    template <typename T>
    void walk(const char* name, const T* table) {
        // ADD_FAILURE does not end the test, so one missing table is reported and the walks after
        // it still run; the return keeps the null pointer from being dereferenced below.
        if (table == nullptr) {
            ADD_FAILURE() << name << ": never installed";
            return;
        }
        std::vector<testsupport::HookEntry> entries;
        testsupport::walkHookTable(*table, &entries);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const testsupport::HookEntry& e = entries[k];
            // Filled entries are passed over before the list is consulted, so the list matters for
            // empty ones alone.
            if (!e.empty) continue;
            bool listed = false;
            for (const Deliberate& d : deliberate_) listed = listed || d.entry == e.address;
            if (!listed) {
                // The byte offset helps to find the member, as the walk knows no member names: in
                // a table of plain 8-byte pointers, an empty third one reads "entry 2 (byte 16".
                ADD_FAILURE() << name << ": entry " << k << " (byte "
                              << static_cast<const char*>(e.address) - reinterpret_cast<const char*>(table) << ", "
                              << e.type << ") is empty";
            }
        }
    }

    // Filled by the test before its first walk; while it is empty, every empty entry counts as a
    // failure.
    std::vector<Deliberate> deliberate_;
};

// Works in a fixed order: fetch the tables, make sure the pointers are set, build the list from
// addresses inside them, then walk.
TEST_F(StartUpHookTables, NoEntryIsLeftEmptyButThoseListedWithTheirReason) {
    // Held by reference, because the list needs the addresses of the installed table's own
    // members.
    const EngineServices& engine = engine_services();
    const DreWriterHooks* writer = dre_writer_hooks();
    const UpgradeHooks* upgrade = upgrade_hooks();
    const ParamHooks* param = param_ports::installed_hooks();
    const SecurityEnvironment* environment = usersecurity::installed_environment();
    const UserTableHooks* userTable = security_ports::installed_user_table();
    const AuditTrailHooks* auditTrail = security_ports::installed_audit_trail();
    // The casts give the braced list a single element type, which the loop needs to deduce it.
    // Null pointers must stop the test here: the list below takes member addresses through them,
    // before walk() could report a missing table.
    for (const void* table :
         {static_cast<const void*>(writer), static_cast<const void*>(upgrade), static_cast<const void*>(param),
          static_cast<const void*>(environment), static_cast<const void*>(userTable),
          static_cast<const void*>(auditTrail), static_cast<const void*>(g_pDreFB),
          static_cast<const void*>(g_pArchiverFB), static_cast<const void*>(g_pSystemFB)}) {
        ASSERT_NE(table, nullptr) << "a table the list below names was never installed";
    }
    // These three tables belong to the block objects, so they can be fetched only after the null
    // check above.
    const DreBlockData& recording = g_pDreFB->blockData();
    const AmServices& archiver = g_pArchiverFB->services();
    const FbSystemHooks& health = g_pSystemFB->hooks();
    constexpr const char* kOneInstrument = "the instrument is one: its entries need no context";
    // Each line excuses one member of one table. The archiver's line, for example, covers the
    // start entry of system_blocks[FB_ARCHIVER] alone; an empty start of another system block
    // still fails.
    deliberate_ = {
        {&engine.context, kOneInstrument},
        {&param->context, kOneInstrument},
        {&environment->context, kOneInstrument},
        {&userTable->context, kOneInstrument},
        {&auditTrail->context, kOneInstrument},
        {&engine.system_blocks[FB_ARCHIVER].start, "the archiver has no start step: its task runs from creation"},
        {&writer->context, kOneInstrument},
        {&upgrade->ping, "the install host is probed through the network stack itself"},
        {&recording.context, kOneInstrument},
        {&recording.set_status, "a group asks the recording engine for its status (GroupHooks)"},
        {&archiver.context, kOneInstrument},
        {&archiver.set_too_slow, "the health block reads the archiver's too-slow flags itself"},
        {&health.console, "the health block prints to the instrument's standard output"},
        {&qv_web_hooks().interface_address, "the web server reads the interface's address from the stack"},
    };
    walk("StartupSteps", &default_startup_steps());
    walk("EngineServices", &engine);
    walk("ParamHooks", param);
    // This pointer and the one from alarm_channel_hooks() were not checked above, so walk()'s own
    // null test is what catches them when they were never installed.
    walk("MessageRegisterMap", message_register_map());
    walk("NvolHooks", &nvol::hooks());
    walk("InstrumentHooks", &instrument_hooks());
    walk("BatchHooks", &instrument_block::batch_hooks());
    walk("GroupHooks", &group_hooks());
    walk("SystemTimeIoHooks", &system_ticks_io_hooks());
    walk("SntpHooks", &sntp_hooks());
    walk("SecurityEnvironment", environment);
    walk("UserTableHooks", userTable);
    walk("AuditTrailHooks", auditTrail);
    walk("DeviceDataSource", &encryption::device_data_source());
    walk("PasswordCheckHooks", &password_check_hooks());
    walk("NetworkHooks", &network_hooks());
    walk("BonjourHooks", &bonjour_hooks());
    walk("ProfinetHooks", &profinet_hooks());
    walk("ModbusDeviceHooks", &ModbusDevice_hooks());
    walk("EthernetIPHooks", &ethernetip_hooks());
    walk("FactoryHooks", &mbslave::factory_hooks());
    walk("AlarmChannelHooks", alarm_channel_hooks());
    walk("VirtualChanHooks", &virtualchan_hooks());
    // The listed interface_address matches only because qv_web_hooks() refers to the same table
    // here as it did when the list was built.
    walk("WebServiceHooks", &qv_web_hooks());
    walk("UpgradeHooks", upgrade);
    walk("FbSystemHooks", &health);
    walk("DreWriterHooks", writer);
    walk("DreBlockData", &recording);
    walk("AmServices", &archiver);
}

}  // namespace
