/*
 * Puts the instrument's global records and hooks into a known state before each test and takes the
 * hooks out afterwards. Commits pass through a hook that writes the bytes into the NV record at
 * once and also logs them, so a test can check both the stored value and how it got there. The log
 * and the slot types are file-level variables because the hooks are plain functions; the accessors
 * return references to them.
 */
#include "instrument_fixture.h"

#include <cstring>

#include "blockgen/classes.h"
#include "instrument/instrument.h"
#include "instrument/instrument_hooks.h"
#include "model/resolve.h"
#include "model/texts.h"
#include "param/enums.h"
#include "param/passwords.h"
#include "testsupport/param_hooks.h"

namespace instrument_test {
namespace {

std::vector<Commit> g_commits;
u8 g_slot_types[16];

// The offset is dest minus the start of the record, so dest must lie inside the instrument's NV
// record.
u8 recording_commit(void*, u8* dest, const u8* bytes, u8 length, u8 source) {
    std::memcpy(dest, bytes, length);
    const auto offset = static_cast<std::size_t>(dest - reinterpret_cast<u8*>(instrument_nv()));
    g_commits.push_back({offset, std::vector<u8>(bytes, bytes + length), source});
    return 0;
}

u8 fake_slot_type(u8 slot) { return g_slot_types[slot]; }

// Joins each big-endian pair and keeps its low byte: 00 41 gives 'A', but 20 AC gives only AC.
// Null gives an empty string.
std::string narrow_be(const u8* p) {
    std::string s;
    for (; p != nullptr && (p[0] != 0 || p[1] != 0); p += 2) s.push_back(static_cast<char>(p[0] << 8 | p[1]));
    return s;
}

}  // namespace

std::vector<Commit>& InstrumentTest::commits() { return g_commits; }
u8 (&InstrumentTest::slot_types())[16] { return g_slot_types; }

void InstrumentTest::SetUp() {
    std::memset(reinterpret_cast<u8*>(instrument_ram()), 0, sizeof(qv_instrument_ram_t));
    std::memset(reinterpret_cast<u8*>(instrument_nv()), 0, sizeof(qv_instrument_nv_t));
    std::memset(g_slot_types, 0, sizeof g_slot_types);
    g_commits.clear();
    // Start-up's table with the commit recorded instead of stored.
    ParamHooks param;
    // Must come before the next line, or filling could replace the recorder.
    instrument_block::fill_param_hooks(param);
    param.nv_commit = recording_commit;
    testsupport::set_param_hooks(param);
    InstrumentHooks hooks;
    hooks.slot_module_type = fake_slot_type;
    instrument_set_hooks(hooks);
    clear_password_copies();
    qv_instrument_install();
    instrument_clear_factpass();
    g_cstart_pending.store(0);
}

void InstrumentTest::TearDown() {
    testsupport::reset_param_hooks();
    instrument_set_hooks(InstrumentHooks{});
    clear_password_copies();
}

std::string narrow(const char16be* text) {
    std::string s;
    for (; text != nullptr && *text != 0; ++text) s.push_back(static_cast<char>(static_cast<u16>(*text)));
    return s;
}

std::string param_name(CISP cisp) {
    ResolvedParam p{};
    if (!resolve_cisp(cisp, &p)) return "<no parameter>";
    return narrow_be(class_text(CL_qv_instrument, p.desc->name_id(), LANG_ENGLISH));
}

std::string enum_text(CISP cisp, u8 value) {
    const EnumDescriptor* e = param_enum(cisp);
    const int k = find_enum_pair(e, value, false);
    if (k < 0) return "<not listed>";
    return narrow_be(class_text(CL_qv_instrument, e->pairs[k].text, LANG_ENGLISH));
}

}  // namespace instrument_test
