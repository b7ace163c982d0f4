/*
 * Builds the storage layer's surroundings for each test: hooks that answer from one global
 * FakeInstrument, the in-memory devices and a manual clock. SetUp() installs these before it fills
 * the runtime table and stores a cold-started database, then clears the counters so a test sees
 * only its own writes. restart() keeps the devices' contents and rebuilds the RAM side from them,
 * while TearDown() puts the default devices and empty hooks back because the layer's state is
 * global.
 */
#include "nvol_fixture.h"

#include "nvol/nvol_task.h"

namespace nvoltest {
namespace {

FakeInstrument g_instrument;

// The end is exclusive: a pointer to mirror(kSecurityEnd) is no longer a security field.
bool in_range(const u8* p, u32 first, u32 end) { return p >= mirror(first) && p < mirror(end); }

}  // namespace

FakeInstrument& instrument() { return g_instrument; }

NvolHooks fake_hooks() {
    NvolHooks h;
    h.instrument_security_parameter = [](const u8* p) { return in_range(p, kSecurityFirst, kSecurityEnd); };
    h.instrument_ignored_security_parameter = [](const u8* p) { return in_range(p, kNonce, kNonce + 4); };
    h.instrument_get_config_revision = [] { return g_instrument.config_revision; };
    h.instrument_set_config_revision = [](u32 r) { g_instrument.config_revision = r; };
    h.instrument_get_security_revision = [] { return g_instrument.security_revision; };
    h.instrument_set_security_revision = [](u32 r) {
        g_instrument.security_revision = r;
        // Counted apart from the value, so a test can notice a set that stores the same revision
        // again.
        ++g_instrument.security_revision_sets;
    };
    h.instrument_get_epoch_seconds = [] { return g_instrument.epoch; };
    h.set_system_time = [](u32 s) {
        // Runs before the new time is recorded, so the callback still sees the previous
        // clock_set_to and clock_sets.
        if (g_instrument.during_clock_set) g_instrument.during_clock_set();
        g_instrument.clock_set_to = s;
        ++g_instrument.clock_sets;
        return 0;
    };
    h.instrument_is_process_byte_write_req = [] { return g_instrument.process_req; };
    h.instrument_get_process_byte = [] {
        // The caller gets the byte held before the replacement. With 5 held and 7 pending, this
        // call answers 5 and the next answers 7; the pending value is used once.
        const u8 read = g_instrument.process_byte;
        if (g_instrument.process_byte_set_meanwhile) {
            g_instrument.process_byte = *g_instrument.process_byte_set_meanwhile;
            g_instrument.process_byte_set_meanwhile.reset();
        }
        return read;
    };
    h.instrument_set_process_byte_write_req_flag = [](u8 f) { g_instrument.process_req = f != 0; };
    return h;
}

void NvolFixture::SetUp() {
    kernel::clockStart(kernel::ClockMode::Manual);
    g_ParameterDBSem = nullptr;
    ASSERT_TRUE(create_ParameterDBSem());
    // Replaces contents as well as faults and counters, unlike reset_counters_and_faults(), so
    // nothing stored by an earlier test remains.
    fakenv::memories() = fakenv::Memories{};
    g_instrument = FakeInstrument{};
    std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
    nvol::set_devices(fakenv::devices());
    nvol::set_hooks(fake_hooks());
    // Static because the hooks are handed over by address and must outlive this function. The mode
    // is read from g_instrument at each call, so resetting the instrument for a later test still
    // takes effect.
    static const ParamHooks kParamHooks = [] {
        ParamHooks h;
        h.instrument_mode = [](void*) { return g_instrument.mode; };
        nvol::fill_param_hooks(h);
        return h;
    }();
    param_ports::set_hooks(&kParamHooks);
    nvol::reset_state();
    ASSERT_TRUE(nvol_allocate_memory());
    nvol_populate_runtime_nvol_table();
    nvol_generate_checksums();
    // A freshly cold-started database: empty mirror, every slot stored, revisions 1 and 1.
    const RuntimeEntry* table = runtime_nvol();
    for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
        for (u8 i = 0; i < table[e].instances; ++i) {
            if (table[e].slots[i].storage != nullptr) {
                ASSERT_EQ(nvol::write_runtime_slot(table[e].slots[i]), 0);
            }
        }
    }
    NvolWriteRecord& record = nvol_write_record();
    record = NvolWriteRecord{};
    record.config_revision = 1;
    record.security_revision = 1;
    // The database sum starts at 0xA5 and an all-zero mirror adds nothing to it.
    record.db_checksum = 0xA5;
    ASSERT_EQ(store_write_record(), 0);
    g_instrument.config_revision = 1;
    g_instrument.security_revision = 1;
    // Comes last because the slot and record stores above count as FRAM writes.
    fakenv::reset_counters_and_faults();
}

void NvolFixture::TearDown() {
    param_ports::set_hooks(nullptr);
    nvol::set_hooks(NvolHooks{});
    nvol::set_devices(nvol::default_devices());
    nvol::reset_state();
    kernel::clockShutdown();
    g_ParameterDBSem = nullptr;
}

void NvolFixture::restart() {
    fakenv::reset_counters_and_faults();
    nvol::reset_state();
    std::memset(g_nv_mirror, 0, NV_MIRROR_BYTES);
    std::memcpy(g_nv_mirror, fakenv::memories().eeprom.data(), NV_MIRROR_BYTES);
    std::memcpy(&nvol_write_record(), fakenv::memories().fram[0].data(), sizeof(NvolWriteRecord));
    nvol_populate_runtime_nvol_table();
    const RuntimeEntry* table = runtime_nvol();
    for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
        for (u8 i = 0; i < table[e].instances; ++i) {
            const RuntimeSlot& s = table[e].slots[i];
            // SetUp() stores no slot without storage, so there is no check byte to verify.
            if (s.storage == nullptr) continue;
            const u8* stored = fakenv::memories().fram[0].data() + s.fram_offset;
            // The check byte follows the value: a slot of 4 bytes takes 5, with the check byte at
            // index 4.
            ASSERT_EQ(nvol::slot_checksum(stored, s.size), stored[s.size])
                << "entry " << int(e) << " instance " << int(i);
            // Must follow the mirror load. A slot's storage can lie inside the mirror, as the
            // nonce's does, and its current value is only in FRAM; the EEPROM image would put an
            // old one over it.
            std::memcpy(s.storage, stored, s.size);
        }
    }
    // Generated after the slots are back, so the page checksums cover the restored values.
    nvol_generate_checksums();
}

// Reads the device bytes, not the record in RAM, so a change that was never stored does not show.
NvolWriteRecord NvolFixture::stored_record() {
    NvolWriteRecord r;
    std::memcpy(&r, fakenv::memories().fram[0].data(), sizeof r);
    return r;
}

void NvolFixture::expect_checksums_current() {
    for (u32 page = 0; page < NVOL_PAGE_COUNT; ++page) {
        const u32 first = page * NVOL_PAGE_BYTES;
        // The last offset is inclusive, hence the - 1: page 1 runs from NVOL_PAGE_BYTES to 2 *
        // NVOL_PAGE_BYTES - 1.
        ASSERT_EQ(nvol::page_checksum(page), nvol_calculate_checksums(first, first + NVOL_PAGE_BYTES - 1))
            << "page " << page;
    }
}

}  // namespace nvoltest
