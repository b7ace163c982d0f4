// The user-interface state block: level passwords, the access level the parameter database checks
// against, the page it leads to and the history-view settings.
#include "ui_state/velk_ui.h"

#include <algorithm>

#include "access/rights.h"
#include "blockgen/qv_group.h"
#include "blockgen/velk_ui.h"
#include "engine/engine_cycle.h"
#include "instrument/instrument.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "queues/group_message.h"
#include "strings/unicode.h"

// Keeps the front panel's login state and leads the page state from it. Writes to the block's
// parameters arrive through the effects function, which either applies an access level at once or
// holds it as pending until a password write settles it. The level in instance 0's RAM record is
// what the getter reports, while the page lives in this shared record of atomics. A start cycle
// logs everyone out, so no login outlives a restart.
UiPageState ui;

namespace {

constexpr u16 kAccessRule = 0;
constexpr u16 kPasswordRule = 1;
constexpr u16 kExitHistoryRule = 2;
constexpr u16 kUsbAsciiRule = 4;
constexpr u8 kEngineer = 3;
constexpr u32 kPageMode = 4;
constexpr u32 kOperatorPage = 30;
constexpr u32 kConfigurationPage = 23;
constexpr u8 kZoomOffset = 9;
constexpr u8 kLastZoom = 15;
// Login / logout announcements the system block turns into messages, by level 0..3.
constexpr u8 kLevelMessageFlag[] = {0x80, 0x40, 0x20, 0x10};

velk_ui_ram_t* as_ram(u8* ram) { return reinterpret_cast<velk_ui_ram_t*>(ram); }

// The record is looked up on each call and can be null, so callers test it before use.
velk_ui_ram_t* instance0() {
    return reinterpret_cast<velk_ui_ram_t*>(exe_get_RAM_data(make_block_key(velk_ui_CLASS_ID, 0)));
}

const char16be* velk_ui_level_password(u8 level) {
    switch (level) {
        case 1: return instrument_get_unencrypted_operator_pass();
        case 2: return instrument_get_unencrypted_supervisor_pass();
        case 3: return instrument_get_unencrypted_engineer_pass();
        default: return nullptr;
    }
}

bool has_password(u8 level) { return unicode_len(velk_ui_level_password(level)) != 0; }

// Level 1 leads to page 30, levels 2 and 3 to page 23. Level 0 is never shown this way from an
// access write, which skips it.
void show_page(u8 level) {
    ui.page.store(level >= 2 ? kConfigurationPage : kOperatorPage);
    ui.mode.store(kPageMode);
}

// The flag is merged in by an atomic OR, so announcements not yet picked up stay set. Both callers
// store the new level afterwards, so the logged-out actions run while the record still holds the
// old one.
void announce(u8 level) {
    if (level >= std::size(kLevelMessageFlag)) return;
    g_instrument_msg_flags.fetch_or(kLevelMessageFlag[level]);
    if (level == 0) hmi_logged_out_actions();
}

void access_written(velk_ui_ram_t* r) {
    const u8 requested = r->access;
    const u8 current = r->level;
    // Only a step up to a level with a password waits; the level then stays as it was. From 1, a
    // request for 3 is held if 3 has a password, while from 3 a request for 1 applies at once.
    r->pending = (requested > current && has_password(requested)) ? 1 : 0;
    if (r->pending != 0) return;
    if (current == kEngineer && requested != kEngineer) {
        exit_from_configuration(1, 0);
    } else if (requested != 0) {
        show_page(requested);
    }
    announce(requested);
    r->level = requested;
}

void password_written(velk_ui_ram_t* r) {
    const u8 requested = r->access;
    const char16be* expected = velk_ui_level_password(requested);
    // An empty stored password accepts any entry. The comparison must come before the entry is
    // emptied on the next line.
    const bool match = unicode_len(expected) == 0 || unicode_cmp(r->password, expected) == 0;
    r->password[0] = 0;
    if (match) {
        show_page(requested);
        announce(requested);
        r->level = requested;
    }
    r->pending = 0;
    // After a refusal this takes the requested level back to the one in force; after a match both
    // are already equal.
    r->access = r->level;
}

void usb_ascii_written(velk_ui_ram_t* r) {
    // While this byte is non-zero the text is neither sent nor emptied.
    if (instrument_nv()->ui_byte != 0) return;
    send_message_to_group_q(0, r->usb_ascii);
    r->usb_ascii[0] = 0;
}

}  // namespace

void velk_ui_execute(u8 mode, u8* ram, u8*, u8*, u8) {
    const u8 startCycle = FBLOCK_MODE_CONFIG | FBLOCK_MODE_START;
    // Both bits must be set, so a configuration cycle without the start bit leaves the login
    // alone.
    if ((mode & startCycle) != startCycle) return;
    velk_ui_ram_t* r = as_ram(ram);
    r->pending = 0;
    r->level = 0;
    r->access = 0;
    r->password[0] = 0;
    const auto* group1 = reinterpret_cast<const qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, 0)));
    velk_ui_set_zoom_limit_hi(
        group1 != nullptr ? static_cast<u8>(static_cast<u32>(static_cast<i32>(group1->interval_a)) + kZoomOffset) : 0);
}

void velk_ui_cold_start(u8, u8*, u8*, u8) {}

u8 velk_ui_AvailAlt(u16 rule, u8* ram, u8*, u8, u8 connection) {
    // A password can be written only while an access request is pending, whatever the connection's
    // rights.
    if (rule == kPasswordRule && as_ram(ram)->pending == 0) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 velk_ui_Effects(u16 rule, u8* ram, u8*, u8, u8) {
    velk_ui_ram_t* r = as_ram(ram);
    switch (rule) {
        case kAccessRule: access_written(r); break;
        case kPasswordRule: password_written(r); break;
        case kExitHistoryRule:
            if (r->exit_history != 0) {
                ui.mode.store(kPageMode);
                ui.page.store(ui.return_page.load());
            }
            break;
        case kUsbAsciiRule: usb_ascii_written(r); break;
        default: break;
    }
    return 1;
}

u8 velk_ui_level() {
    const velk_ui_ram_t* r = instance0();
    return r != nullptr ? r->level : 0;
}

u32 velk_ui_current_page() { return ui.page.load(); }

void velk_ui_set_zoom_limit_hi(u8 value) {
    velk_ui_ram_t* r = instance0();
    // Interval index 6 gives 6 + 9 = 15, the last zoom; index 7 gives 16 and is held at 15.
    if (r != nullptr) r->zoom_limit_hi = std::min(value, kLastZoom);
}
