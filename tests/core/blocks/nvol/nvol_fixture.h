#pragma once
// A fresh storage layer per test over in-memory devices, a manual clock, a fake instrument block
// (mode, revisions, security fields) and a restart that reloads the mirror and the slots from
// what the devices kept.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "fake_devices.h"
#include "kernel/clock.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "nvol/nvol_hooks.h"
#include "nvol/runtime_table.h"
#include "nvol/write_record.h"
#include "param/rules.h"
#include "param/seams.h"

namespace nvoltest {

constexpr u32 kInstrumentNv = 158520;
// The fake instrument's security fields: the three stored passwords and the security byte ...
constexpr u32 kSecurityFirst = kInstrumentNv + 96;
constexpr u32 kSecurityEnd = kInstrumentNv + 391;
// ... and the Encryption Nonce, which raises no revision.
constexpr u32 kNonce = kInstrumentNv + 400;
// An ordinary configuration field (the instrument's name).
constexpr u32 kPlainField = kInstrumentNv;

struct FakeInstrument {
    u8 mode = 0;
    u32 config_revision = 0;
    u32 security_revision = 0;
    unsigned security_revision_sets = 0;
    u32 epoch = 0;
    u32 clock_set_to = 0;
    unsigned clock_sets = 0;
    u8 process_byte = 0;
    bool process_req = false;
    // When set, the Modbus side writes this byte (with its request) right after the task read it.
    std::optional<u8> process_byte_set_meanwhile;
    // When set, what a writer does while the task carries out a clock set.
    std::function<void()> during_clock_set;
};
FakeInstrument& instrument();
NvolHooks fake_hooks();

inline u8* mirror(u32 offset) { return g_nv_mirror + offset; }

class NvolFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Models a restart on the same durable memories: the RAM state is forgotten, the mirror is
    // loaded from the EEPROM area, the slots from the primary FRAM copy, the journal record from
    // FRAM, and the page checksums are generated again.
    static void restart();
    // The write record as saved in FRAM (primary copy).
    static NvolWriteRecord stored_record();
    // Full recompute of every page against the incremental table.
    static void expect_checksums_current();
};

}  // namespace nvoltest
