// The journalled EEPROM write: its record, the revision rules and its failures.
#include <vector>

#include "nvol_fixture.h"
#include "param/param_access.h"

namespace nvoltest {
namespace {

class NvolJournal : public NvolFixture {};

TEST_F(NvolJournal, RecordIsSavedBigEndianInBothFramCopiesBeforeTheEepromWrite) {
    nvol_write_uint16_m(0xA1B2, mirror(0x12345), 2);
    const std::vector<u8>& primary = fakenv::memories().fram[0];
    // Two revisions of four bytes, both still 1 because a plain field changed in mode 0, then the
    // offset 0x00012345, the length 2, four data bytes with the unused two zero, and the checksum.
    // The sum starts at 0xA5 and the overwritten bytes were zero, so 0xA5 + 0xA1 + 0xB2 = 0x1F8 is
    // kept as 0xF8.
    const u8 expected[18] = {0,    0,    0,    1, 0,    0,    0, 1, 0x00,
                             0x01, 0x23, 0x45, 2, 0xA1, 0xB2, 0, 0, static_cast<u8>(0xA5 + 0xA1 + 0xB2)};
    EXPECT_EQ(0, std::memcmp(primary.data(), expected, sizeof expected));
    EXPECT_EQ(0, std::memcmp(fakenv::memories().fram[1].data(), expected, sizeof expected));
    EXPECT_EQ(fakenv::memories().eeprom[0x12345], 0xA1);
    EXPECT_EQ(fakenv::memories().eeprom[0x12346], 0xB2);
}

struct RevisionCase {
    const char* name;
    bool config_mode;
    std::vector<u32> fields;  // one changing write per entry, in order
    // Rises count from the fixture's starting revision 1, so a rise of 2 expects a stored 3.
    u32 config_rise;
    u32 security_rise;
};

class NvolRevisions : public NvolFixture, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(NvolRevisions, RiseByTheRules) {
    const RevisionCase& c = GetParam();
    instrument().mode = c.config_mode ? 2 : 0;
    // Counting up from 1 makes each write differ from the zeroed mirror and from the write before
    // it, even when a case names the same field twice. An unchanged value would not exercise the
    // rules.
    u32 value = 1;
    for (u32 field : c.fields) nvol_write_uint32_m(value++, mirror(field), 2);
    EXPECT_EQ(stored_record().config_revision, 1 + c.config_rise);
    EXPECT_EQ(stored_record().security_revision, 1 + c.security_rise);
    // The security revision reaches the block with the write itself, without waiting for
    // configuration to be left.
    EXPECT_EQ(instrument().security_revision, 1 + c.security_rise);
    // The block's configuration revision catches up only when configuration is left.
    EXPECT_EQ(instrument().config_revision, 1u);
    nvol_set_configuration_revision();
    EXPECT_EQ(instrument().config_revision, 1 + c.config_rise);
    EXPECT_EQ((g_instrument_msg_flags.load() & NVOL_MSG_CONFIG_REVISION) != 0, c.config_rise != 0);
}

// The security range excludes its end, so kSecurityEnd - 4 is the last place where a four-byte
// write lies wholly inside it. In SecurityThenPlainInConfiguration the first write takes only the
// security revision to 2 and the second only the configuration revision, so neither kind of change
// uses up the other's rise.
INSTANTIATE_TEST_SUITE_P(
    Table, NvolRevisions,
    ::testing::Values(
        RevisionCase{"OperatingModeChangesRaiseNothing", false, {kPlainField, kPlainField + 4}, 0, 0},
        RevisionCase{
            "FirstChangeInConfigurationRaisesOnce", true, {kPlainField, kPlainField + 4, kPlainField + 8}, 1, 0},
        RevisionCase{"SecurityFieldRaisesSecurityEachTime", true, {kSecurityFirst, kSecurityFirst + 100}, 0, 2},
        RevisionCase{"SecurityFieldInOperationRaisesSecurity", false, {kSecurityEnd - 4}, 0, 1},
        RevisionCase{"SecurityThenPlainInConfiguration", true, {kSecurityFirst, kPlainField}, 1, 1},
        RevisionCase{"EncryptionNonceRaisesNeither", true, {kNonce, kNonce}, 0, 0}),
    [](const ::testing::TestParamInfo<RevisionCase>& info) { return info.param.name; });

TEST_F(NvolJournal, EachStayInConfigurationThatChangesSomethingRaisesTheRevisionOnce) {
    for (u32 stay = 1; stay <= 3; ++stay) {
        instrument().mode = 2;
        nvol_write_uint32_m(stay, mirror(kPlainField), 2);
        // A second change in the same stay must not raise again. Stay 2 writes 2 over the 101 left
        // by stay 1, then 102, so both writes really change the field, yet the revision goes only
        // from 2 to 3.
        nvol_write_uint32_m(stay + 100, mirror(kPlainField), 2);
        instrument().mode = 0;
        nvol_set_configuration_revision();
        nvol_set_security_revision();
        EXPECT_EQ(instrument().config_revision, 1 + stay);
    }
    // Compared for equality, so a security message bit raised by these plain writes would fail the
    // test.
    EXPECT_EQ(g_instrument_msg_flags.load(), NVOL_MSG_CONFIG_REVISION);
}

TEST_F(NvolJournal, TheEncryptionNonceLivesInItsFramSlot) {
    const u8* nonce = PA_Get_Value_Pointer(make_cisp(0xE8, 0, 3, 19));
    EXPECT_EQ(nonce, mirror(kNonce));
    instrument().mode = 2;
    nvol_write_int32_m(77, mirror(kNonce), 0);
    // SetUp() cleared the counters and the fake counts failed attempts too, so zero means the
    // EEPROM was not even tried.
    EXPECT_EQ(fakenv::memories().eeprom_writes, 0u);
    EXPECT_EQ(instrument().security_revision_sets, 0u);
}

TEST_F(NvolJournal, AFailedEepromWriteMarksTheDatabaseInvalid) {
    fakenv::memories().fail_eeprom_write = true;
    EXPECT_EQ(nvol_write_uint8_m(9, mirror(kPlainField), 2), 1);
    EXPECT_TRUE(nvol_is_PAdatabase_invalid());
}

TEST_F(NvolJournal, AFailedRecordStoreMarksTheDatabaseInvalid) {
    fakenv::memories().fail_fram_write = true;
    EXPECT_EQ(nvol_write_uint8_m(9, mirror(kPlainField), 2), 1);
    EXPECT_TRUE(nvol_is_PAdatabase_invalid());
}

TEST_F(NvolJournal, DisagreeingReadsOfTheOldByteWriteNothingAndKeepTheRecord) {
    // In configuration this write would be the first change and raise the revision, so the
    // comparison below also shows that no rise leaks into the record when the write is given up.
    instrument().mode = 2;
    const NvolWriteRecord before = nvol_write_record();
    // The cell holds zero, so two successive reads answer 0x00 and 0xFF.
    fakenv::memories().unstable_eeprom_reads = true;
    EXPECT_EQ(nvol_write_uint8_m(9, mirror(kPlainField), 2), 1);
    EXPECT_TRUE(nvol_is_PAdatabase_invalid());
    EXPECT_EQ(fakenv::memories().eeprom_writes, 0u);
    EXPECT_EQ(fakenv::memories().fram_writes, 0u);
    EXPECT_EQ(0, std::memcmp(&before, &nvol_write_record(), sizeof before));
}

}  // namespace
}  // namespace nvoltest
