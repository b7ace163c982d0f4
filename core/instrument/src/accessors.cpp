// One-field accessors of the instrument instance for other subsystems.
#include <atomic>
#include <cstdio>
#include <iterator>

#include "instrument/instrument.h"
#include "instrument/instrument_records.h"

// Raised by instrument_set_clear_memory; the engine's restart step counts down only while this is
// nonzero.
std::atomic<u8> g_cstart_pending{0};

namespace {

constexpr u8 kFrontPanel = 1;
constexpr u16 kDatabaseRevision = 0xD1B5;

// The archiver raises and lowers it around each copy to a USB stick.
std::atomic<u8> g_usb_activity{0};
// The engine sets the RAM flag under the parameter database's lock; Modbus and web tasks read this.
std::atomic<u8> g_diagnostics_enabled{0};

// Stops at the first zero, at the end of the source array or one short of capacity, whichever
// comes first, so the result is terminated even when the source fills its array. With capacity 4,
// "ABCDE" is cut to "ABC".
void copy_text(char16be* buf, std::size_t capacity, const char16be* src, std::size_t src_capacity) {
    if (buf == nullptr || capacity == 0) return;
    std::size_t n = 0;
    for (; n + 1 < capacity && n < src_capacity && src[n] != 0; ++n) buf[n] = src[n];
    buf[n] = 0;
}

}  // namespace

void instrument_get_system_date(char16be* buf, std::size_t capacity) {
    const qv_instrument_ram_t* r = instrument_ram();
    copy_text(buf, capacity, r->date, std::size(r->date));
}

// Formats the milliseconds of time_of_day as hours, minutes and seconds: 3723000 gives 3723
// seconds and "01:02:03". Taking the hours modulo 256 keeps them to three digits, so the longest
// text is nine characters and fits the local buffer.
void instrument_get_system_time(char16be* buf, std::size_t capacity) {
    const u32 ms = static_cast<u32>(static_cast<i32>(instrument_ram()->time_of_day));
    const unsigned seconds = ms / 1000u;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", (seconds / 3600u) % 256u, (seconds / 60u) % 60u, seconds % 60u);
    if (buf == nullptr || capacity == 0) return;
    std::size_t n = 0;
    for (; n + 1 < capacity && text[n] != 0; ++n) buf[n] = static_cast<u16>(static_cast<u8>(text[n]));
    buf[n] = 0;
}

void instrument_set_epoch_seconds(u32 seconds) { instrument_ram()->current_time = seconds; }
u32 instrument_get_epoch_seconds() { return instrument_ram()->current_time; }

i32 instrument_get_config_revision() { return instrument_ram()->config_rev; }
void instrument_set_config_revision(i32 revision) { instrument_ram()->config_rev = revision; }
i32 instrument_get_security_revision() { return instrument_ram()->security_rev; }
void instrument_set_security_revision(i32 revision) { instrument_ram()->security_rev = revision; }

u8 instrument_get_dst_enabled() { return instrument_nv()->dst_enable; }
u8 instrument_get_data_format() { return instrument_nv()->date_format; }

// Only reads the saved flag; the request itself is made by instrument_set_clear_memory.
u8 instrument_clear_memory() { return instrument_nv()->default_config; }

void instrument_set_clear_memory() {
    qv_instrument_nv_t* n = instrument_nv();
    // The flag is written before the restart is requested, so the countdown cannot begin ahead of
    // the write.
    instrument_block::nv_write_u8(&n->default_config, 1, kFrontPanel);
    g_cstart_pending.store(1);
}

// Compares addresses, not values: true only for a pointer to default_config inside the live
// non-volatile record.
bool instrument_is_clear_memory_parameter(const u8* mirror_address) {
    return mirror_address == &instrument_nv()->default_config;
}

void instrument_set_clone_mode() { instrument_ram()->clone_mode = 1; }
void instrument_clear_clone_mode() { instrument_ram()->clone_mode = 0; }
u8 instIsInCloneMode() { return instrument_ram()->clone_mode; }
u8 instrument_cloning_in_progress() { return instrument_ram()->clone_load; }
u8 instInDiagnosticsMode() { return g_diagnostics_enabled.load(); }

// Sets both copies together: the block's RAM field and the atomic that instInDiagnosticsMode reads
// without the database lock. Writing the RAM field alone would leave other tasks with the old
// answer.
void instrument_block::set_diagnostics_enabled(qv_instrument_ram_t* r, bool on) {
    r->diagnostics_enabled = on ? 1 : 0;
    g_diagnostics_enabled.store(on ? 1 : 0);
}
u8 instrument_sterilizer_enabled() { return instrument_nv()->enable_steriliser; }
u8 instrument_block::get_mode() { return instrument_ram()->im; }
u8 instrument_QV_get_input_adjust_application() { return instrument_ram()->ip_apply_adjust; }

void setUsbFlash() { g_usb_activity.fetch_add(1); }

// Lowers the count by one but stops at zero. The LED step may reset the count between a raise and
// its matching lowering, and a plain subtraction would then wrap 0 to 255 and leave the LED
// flashing. A failed exchange reloads now, so the zero test is repeated on the fresh value.
void clearUsbFlash() {
    u8 now = g_usb_activity.load();
    while (now > 0 && !g_usb_activity.compare_exchange_weak(now, static_cast<u8>(now - 1))) {
    }
}

u8 instrument_block::usb_activity() { return g_usb_activity.load(); }
void instrument_block::reset_usb_activity() { g_usb_activity.store(0); }

void instrument_get_name(char16be* buf, std::size_t capacity) {
    const qv_instrument_nv_t* n = instrument_nv();
    copy_text(buf, capacity, n->name, std::size(n->name));
}

i16 instrument_get_home_page_timeout() { return instrument_nv()->home_page_timeout; }

u16 instrument_get_operator_enables() {
    const qv_instrument_nv_t* n = instrument_nv();
    // The high byte counts in 256s: high 1 and low 2 give 258.
    return static_cast<u16>(n->operator_enables_high * 256u + n->operator_enables_low);
}

u8 instrument_future_trend_enabled() { return instrument_nv()->future_trend_enabled; }

u32 instrument_future_trend_color(u8 n) {
    const qv_instrument_nv_t* nv = instrument_nv();
    // An index past the end of the colour table gives 0 instead of reading beyond it.
    return n < std::size(nv->future_trend_colour) ? static_cast<u32>(nv->future_trend_colour[n]) : 0u;
}

u32 instrument_get_setpoint_color() { return instrument_nv()->setpoint_colour; }
f32 instrument_get_line_voltage() { return instrument_ram()->line_voltage; }

u32 instrument_increment_eeprom_write_count(u32 n) {
    qv_instrument_ram_t* r = instrument_ram();
    r->eeprom_write_count = r->eeprom_write_count + n;
    return r->eeprom_write_count;
}

void instrument_set_database_revision() {
    // nv_write takes raw bytes, so the value is first put in big-endian form, D1 then B5, as the
    // record holds it.
    const be16 stored = kDatabaseRevision;
    instrument_block::nv_write(&instrument_nv()->database_revision, stored.bytes(), sizeof stored, 0);
}

// Tests only two of the four hex digits: bits 4 to 7 must be B and bits 12 to 15 must be D. A
// stored 0xD2B7 therefore passes as valid here, yet instrument_database_revision_changed reports
// it as changed because that compares the whole value.
bool instrument_invalid_database_revision() {
    const u16 rev = instrument_nv()->database_revision;
    return ((rev >> 4) & 0xF) != 0xB || ((rev >> 12) & 0xF) != 0xD;
}

bool instrument_database_revision_changed() { return instrument_nv()->database_revision != kDatabaseRevision; }
