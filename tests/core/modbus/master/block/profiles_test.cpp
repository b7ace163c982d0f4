// The device profiles: their table (ranges, rows, classes, identification codes) and how slaves and
// data items are configured from it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "master_block/profiles.h"
#include "model/instances.h"
#include "model/registry.h"
#include "slave/identity.h"

namespace {

// Instances 0 to 31 are the slaves and the data items follow them, so 232 instances leave room for
// 200 items: item 1 is instance 32 and item 200 is instance 231.
constexpr u8 kSlaves = 32;
constexpr u8 kInstances = 232;

ModbusDevice_nv_t* nvOf(u8 instance) {
    return reinterpret_cast<ModbusDevice_nv_t*>(exe_get_nv_data(make_block_key(ModbusDevice_CLASS_ID, instance)));
}
ModbusDevice_ram_t* ramOf(u8 instance) {
    return reinterpret_cast<ModbusDevice_ram_t*>(exe_get_RAM_data(make_block_key(ModbusDevice_CLASS_ID, instance)));
}

class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing from instance 0 in one sweep relies on the records of this class lying back to
        // back in instance order. Afterwards every slave has profile 0 and every item points at
        // slave 0 with value 0, so a test sets just the fields it depends on.
        std::memset(nvOf(0), 0, sizeof(ModbusDevice_nv_t) * kInstances);
        std::memset(ramOf(0), 0, sizeof(ModbusDevice_ram_t) * kInstances);
    }
    // Data item k (1..200) on the slave, selecting value.
    static ModbusDevice_nv_t* item(u8 k, u8 slave, u8 value, u8 number = 1) {
        // Item numbers start at 1, hence the minus one. The sum fits a u8 up to k = 200 (instance
        // 231), while k = 0 would land on instance 31, which is a slave's record.
        ModbusDevice_nv_t* nv = nvOf(static_cast<u8>(kSlaves + k - 1));
        nv->slave = slave;
        nv->param_list = value;
        nv->number = number;
        return nv;
    }
};

// Keeps the low byte of each big-endian 16-bit character, which is enough for the plain ASCII
// model names compared here. The text must end in a zero character, because the loop has no other
// bound.
std::string narrow(const char16be* text) {
    std::string s;
    for (; text->get() != 0; ++text) s.push_back(static_cast<char>(text->get()));
    return s;
}

TEST_F(ProfilesTest, EveryProfileOwnsItsRangeWithItsRowsInsideEndingWithUserDefinedAndOff) {
    // Maps a profile index to its lowest and highest parameter value. Profiles 6 and 7 share 61 to
    // 74; the other ranges do not overlap, which is what lets the class predicates below take a
    // bare value without a profile.
    const std::map<u8, std::pair<u8, u8>> ranges = {{0, {250, 251}}, {1, {40, 55}},   {2, {110, 119}}, {3, {31, 39}},
                                                    {4, {12, 25}},   {5, {0, 9}},     {6, {61, 74}},   {7, {61, 74}},
                                                    {8, {76, 100}},  {9, {127, 134}}, {10, {135, 191}}};
    for (const auto& [index, range] : ranges) {
        SCOPED_TRACE(index);
        const mbprofile::Profile* p = mbprofile::profile(index);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->low, range.first);
        EXPECT_EQ(p->high, range.second);
        EXPECT_TRUE(ModbusDevice_profiles_is_user_defined_param(p->userDefined()));
        EXPECT_TRUE(ModbusDevice_profiles_is_off_param(p->off()));
        std::set<u8> seen;
        for (u8 i = 0; i < p->rowCount; ++i) {
            const mbprofile::Row& r = p->rows[i];
            EXPECT_TRUE(r.value >= p->low && r.value <= p->high) << int{r.value};
            // insert() reports false in second when the value is already in the set, so a
            // duplicate row fails here and its value is printed.
            EXPECT_TRUE(seen.insert(r.value).second) << "twice: " << int{r.value};
            // Compares addresses, not contents: findRow must return the table's own row. With a
            // duplicate value it could match just one of the two rows.
            EXPECT_EQ(mbprofile::findRow(index, r.value), &r);
        }
        // The last two rows have fixed places, user defined and then off. Indexing this way needs
        // at least two rows in every profile.
        EXPECT_EQ(p->rows[p->rowCount - 1].value, p->off());
        EXPECT_EQ(p->rows[p->rowCount - 2].value, p->userDefined());
    }
    // Index 11 is one past the last profile, so the lookup must answer null instead of reading
    // beyond the table.
    EXPECT_EQ(mbprofile::profile(11), nullptr);
    EXPECT_EQ(mbprofile::findRow(1, 110), nullptr);  // another profile's value
}

TEST_F(ProfilesTest, RowsGiveRegisterFunctionTypeAndPriorityByNumber) {
    // The address is written as the row's base plus (number - 1) strides, so that the derivation
    // stays visible: value 44 with number 3 gives 0x5F77 + 2 * 0xEE = 24915. Number 1 gives the
    // base itself, as for value 45.
    struct Case {
        u8 profile, value, number;
        u16 address;
        u8 function, type, priority, bit;
    } const cases[] = {
        {1, 44, 3, 0x5F77 + 2 * 0xEE, 3, MC_REAL, MC_MEDIUM, 0},
        {1, 45, 1, 0x5F77, 16, MC_REAL, MC_MEDIUM, 0},
        {1, 48, 16, 0x000A + 15 * 0x100, 6, MC_INT, MC_ACYCLIC, 0},
        {4, 18, 1, 0x004B, 3, MC_BIT, MC_HIGH, 2},
        {6, 70, 12, 0xA57C + 11 * 0x275, 6, MC_UINT, MC_ACYCLIC, 0},
        {7, 63, 100, 0xF9EF + 99 * 4, 3, MC_REAL, MC_HIGH, 0},
        {8, 87, 30, 0x8240 + 29 * 8, 3, MC_REAL, MC_HIGH, 0},  // one stride for all 30 instances
        {10, 150, 16, 0xF200 + 15 * 0x20 + 15 * 2, 3, MC_REAL, MC_HIGH, 0},
        {10, 184, 2, 0x0802 + 15 * 0x100 + 0x10, 3, MC_INT, MC_HIGH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "profile " << int{c.profile} << " value " << int{c.value});
        // The profile goes on slave 0 because the item made next names slave 0; the configure call
        // is handed just the item's own records and has to find the profile through that slave
        // number.
        nvOf(0)->profile = c.profile;
        ModbusDevice_nv_t* nv = item(1, 0, c.value, c.number);
        // 9 is a marker that no expected row uses. The profile 4 case must replace it with its own
        // bit 2, and the other cases must leave it as it was.
        nv->bit_position = 9;
        ModbusDevice_profiles_configure_data_item(nv, ramOf(kSlaves));
        EXPECT_EQ(nv->modbus_address.get(), c.address);
        EXPECT_EQ(nv->function_code, c.function);
        EXPECT_EQ(nv->data_type, c.type);
        EXPECT_EQ(nv->priority, c.priority);
        EXPECT_EQ(nv->bit_position, c.profile == 4 ? c.bit : 9);
    }
}

TEST_F(ProfilesTest, UserDefinedKeepsWhatTheUserSet) {
    nvOf(0)->profile = 1;
    // Value 54 is the user-defined row of profile 1. Address and function code are set before the
    // configure call, so finding them unchanged afterwards shows that this row does not overwrite
    // them, unlike the rows tested above.
    ModbusDevice_nv_t* nv = item(1, 0, 54);
    nv->modbus_address = 10.0f;
    nv->function_code = 4;
    ModbusDevice_profiles_configure_data_item(nv, ramOf(kSlaves));
    EXPECT_EQ(nv->modbus_address.get(), 10.0f);
    EXPECT_EQ(nv->function_code, 4);
}

TEST_F(ProfilesTest, ParameterClassesByValue) {
    // These are the top values of the profile ranges, and the user-defined values are each one
    // lower. There are ten for eleven profiles because profiles 6 and 7 share 74.
    const std::set<u8> off = {9, 25, 39, 55, 74, 100, 119, 134, 191, 251};
    const std::set<u8> user = {8, 24, 38, 54, 73, 99, 118, 133, 190, 250};
    const std::set<u8> oneShot = {70, 71, 72};
    const std::set<u8> autoMan = {7, 22, 37, 48, 84, 114};
    const std::set<u8> sysAlarm = {16, 17, 18, 19, 36, 47, 92, 93, 94, 187, 188, 189};
    std::set<u8> chanAlarm = {88, 89, 90, 91};
    for (u8 v = 153; v <= 186; ++v) chanAlarm.insert(v);
    // The counter is an int because a u8 would wrap from 255 to 0 and the loop would not end.
    // Going through all 256 values also checks that numbers outside every range, such as 120,
    // belong to no class.
    for (int v = 0; v < 256; ++v) {
        const u8 value = static_cast<u8>(v);
        SCOPED_TRACE(v);
        EXPECT_EQ(ModbusDevice_profiles_is_off_param(value), off.count(value) == 1);
        EXPECT_EQ(ModbusDevice_profiles_is_user_defined_param(value), user.count(value) == 1);
        EXPECT_EQ(ModbusDevice_profiles_is_one_only(value), oneShot.count(value) == 1);
        EXPECT_EQ(ModbusDevice_profiles_is_auto_man_param(value), autoMan.count(value) == 1);
        EXPECT_EQ(ModbusDevice_profiles_is_sys_alarm_param(value), sysAlarm.count(value) == 1);
        EXPECT_EQ(ModbusDevice_profiles_is_chan_alarm_param(value), chanAlarm.count(value) == 1);
    }
}

TEST_F(ProfilesTest, DigitalAndScaledClassesByDataItem) {
    // For the user-defined value 250 the function code decides: 1 and 2 read digital, 5 and 15
    // write digital, while 3 with an INT is scaled. Values 49, 69 and 95 are digital although they
    // use register functions, and are then not scaled despite their integer type. Value 88 is
    // scaled as INT but not as REAL.
    struct Case {
        u8 profile, value, function, type;
        bool readDigital, writeDigital, scaled;
    } const cases[] = {
        {0, 250, 1, MC_UBYTE, true, false, false}, {0, 250, 2, MC_UBYTE, true, false, false},
        {0, 250, 5, MC_UBYTE, false, true, false}, {0, 250, 15, MC_UBYTE, false, true, false},
        {1, 49, 3, MC_INT, true, false, false},    {6, 69, 3, MC_UINT, true, false, false},
        {8, 95, 6, MC_INT, false, true, false},    {8, 88, 3, MC_INT, false, false, true},
        {8, 88, 3, MC_REAL, false, false, false},  {2, 110, 3, MC_UINT, false, false, true},
        {0, 250, 3, MC_INT, false, false, true},   {1, 44, 3, MC_REAL, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "profile " << int{c.profile} << " value " << int{c.value});
        nvOf(0)->profile = c.profile;
        ModbusDevice_nv_t* nv = item(1, 0, c.value);
        // Function and type are set by hand and no configure call follows, so the predicates see
        // exactly this combination and not the row's defaults.
        nv->function_code = c.function;
        nv->data_type = c.type;
        EXPECT_EQ(ModbusDevice_profiles_is_read_digital_param(nv), c.readDigital);
        EXPECT_EQ(ModbusDevice_profiles_is_write_digital_param(nv), c.writeDigital);
        EXPECT_EQ(ModbusDevice_profiles_is_scaled_data_type(nv), c.scaled);
    }
}

TEST_F(ProfilesTest, IdentificationCodesAreDistinctWithTheGivenCountsAndThisFamilysOwnCode) {
    // Gives for each model name its profile and how many identification codes lead to it: Q51KE,
    // for example, has four codes, all for profile 5.
    const std::map<std::string, std::pair<u8, int>> models = {
        {"Tarn4", {1, 1}}, {"Q8D6", {2, 2}},    {"Q8D8", {2, 1}},   {"Pomb Q8D6", {2, 1}}, {"Pomb Q8D8", {2, 1}},
        {"Q8R4", {3, 1}},  {"Q8R8", {3, 1}},    {"Q7W50", {4, 1}},  {"Q7M4", {4, 1}},      {"Q7M8", {4, 1}},
        {"Q7M16", {4, 1}}, {"Q7P4", {4, 1}},    {"Q7P8", {4, 1}},   {"Q7P16", {4, 1}},     {"Q7P8i", {4, 2}},
        {"Q7R4", {4, 1}},  {"Q7S4", {4, 1}},    {"Q51KE", {5, 4}},  {"J660B", {6, 1}},     {"J661V", {6, 1}},
        {"J661E", {6, 1}}, {"J668V", {6, 1}},   {"K4720", {7, 1}},  {"K4721", {7, 1}},     {"K4790", {7, 1}},
        {"K4791", {7, 1}}, {"Velkorn", {8, 1}}, {"Ampryx", {9, 1}}, {"fenlodax", {10, 1}},
    };
    u8 count = 0;
    const mbprofile::Identity* table = mbprofile::identities(&count);
    std::set<u16> codes;
    std::map<std::string, int> perModel;
    for (u8 i = 0; i < count; ++i) {
        EXPECT_TRUE(codes.insert(table[i].code).second) << table[i].code;
        EXPECT_NE(table[i].code, 0);  // an exception reply reads as 0: "3rd Party"
        ++perModel[table[i].model];
        const char* model = nullptr;
        // at() throws for a model that is not in the map, so a table entry with an unexpected name
        // fails the test instead of passing unnoticed.
        EXPECT_EQ(ModbusDevice_identify_profile(table[i].code, &model), models.at(table[i].model).first);
    }
    // The opposite direction: operator[] yields 0 for a model the table does not contain, which
    // then differs from the expected count.
    for (const auto& [name, expected] : models) EXPECT_EQ(perModel[name], expected.second) << name;
    const char* model = nullptr;
    EXPECT_EQ(ModbusDevice_identify_profile(mbid::kTypeCode, &model), 10);
    EXPECT_STREQ(model, "fenlodax");
}

TEST_F(ProfilesTest, ConfigureDeviceTakesTheProfilesDefaults) {
    // 0x7777 stands for a code the table does not know. It and 0 both end at profile 0 with the
    // name "3rd Party", so identification gives a usable profile for these as well.
    struct Case {
        u16 code;
        const char* descriptor;
        u8 profile;
        f32 timeout;
        u8 block;
    } const cases[] = {
        {0x7777, "3rd Party", 0, 1000, 124},
        {0, "3rd Party", 0, 1000, 124},
        {mbid::kTypeCode, "fenlodax", 10, 500, 124},
        {0x0140, "Q7W50", 4, 350, 17},
    };
    ModbusDevice_nv_t* nv = nvOf(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptor);
        // Cleared before each case so that the 3 expected below must have been written by this
        // configure call and not left over from the previous one.
        nv->retries = 0;
        const char* model = nullptr;
        // Identification supplies both the profile index and the model name, and the configure
        // call needs the two together: the name becomes the descriptor and the index selects the
        // defaults.
        const u8 profile = ModbusDevice_identify_profile(c.code, &model);
        ASSERT_TRUE(ModbusDevice_profiles_configure_device(nv, ramOf(3), profile, model));
        EXPECT_EQ(narrow(nv->descriptor), c.descriptor);
        EXPECT_EQ(nv->profile, c.profile);
        EXPECT_EQ(nv->timeout.get(), c.timeout);
        EXPECT_EQ(nv->retries, 3);
        EXPECT_EQ(nv->max_block, c.block);
    }
    // Index 11 has no profile, so the call is refused. The record still holds profile 4 from the
    // last case, which shows that a refusal leaves it in place.
    EXPECT_FALSE(ModbusDevice_profiles_configure_device(nv, ramOf(3), 11, "x"));
    EXPECT_EQ(nv->profile, 4);
}

TEST_F(ProfilesTest, ANewProfileTurnsItsSlavesItemsOutsideTheRangeOffAndLeavesOtherSlavesAlone) {
    nvOf(0)->profile = 1;
    nvOf(1)->profile = 1;
    ModbusDevice_nv_t* mine = item(1, 0, 44, 3);
    ModbusDevice_profiles_configure_data_item(mine, ramOf(kSlaves));
    ModbusDevice_nv_t* other = item(2, 1, 44, 3);
    ModbusDevice_profiles_configure_data_item(other, ramOf(kSlaves + 1));
    // The new profile is stored first because the update call receives just the slave's index and
    // has to take the range from the slave's record.
    nvOf(0)->profile = 2;
    ModbusDevice_update_data_items_for_new_profile(0);
    // 44 lies outside profile 2's range of 110 to 119, so the item falls back to that profile's
    // off value, with address 0 and function 3. The item on slave 1 keeps its value and its
    // address 24915.
    EXPECT_EQ(mine->param_list, 119);
    EXPECT_EQ(mine->modbus_address.get(), 0.0f);
    EXPECT_EQ(mine->function_code, 3);
    EXPECT_EQ(ramOf(kSlaves)->param_lo, 110);
    EXPECT_EQ(ramOf(kSlaves)->param_hi, 119);
    EXPECT_EQ(other->param_list, 44);
    EXPECT_EQ(other->modbus_address.get(), 0x5F77 + 2 * 0xEE);
}

TEST_F(ProfilesTest, NumberIsClippedToTheRowsInstancesWhenTheRowChanges) {
    nvOf(0)->profile = 1;
    ModbusDevice_nv_t* nv = item(1, 0, 53, 30);  // Module PV: 32 instances
    // This getter also writes: besides returning the row's instance count it lowers number to that
    // count. Number therefore goes from 30 to 16 to 1 through the steps below and does not rise
    // again.
    EXPECT_EQ(ModbusDevice_profiles_get_param_instances(nv, ramOf(kSlaves)), 32);
    EXPECT_EQ(nv->number, 30);
    nv->param_list = 44;  // Target SP: 16 instances
    EXPECT_EQ(ModbusDevice_profiles_get_param_instances(nv, ramOf(kSlaves)), 16);
    EXPECT_EQ(nv->number, 16);
    nv->param_list = 49;  // one fixed register
    EXPECT_EQ(ModbusDevice_profiles_get_param_instances(nv, ramOf(kSlaves)), 1);
    EXPECT_EQ(nv->number, 1);
    // 120 lies in no profile's range, so there is no row and the count is 0.
    nv->param_list = 120;  // no row
    EXPECT_EQ(ModbusDevice_profiles_get_param_instances(nv, ramOf(kSlaves)), 0);
}

TEST_F(ProfilesTest, UpdateRatesInSeconds) {
    // The index is the rate code. The fractions are exact in binary, so comparing with plain
    // equality is sound.
    const f64 seconds[] = {0.125, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 1800, 3600};
    for (u8 code = 0; code < 16; ++code) EXPECT_EQ(Modbus_profiles_convert_priority(code), seconds[code]) << int{code};
    // Codes from 16 up have no entry and fall back to the rate of code 0.
    EXPECT_EQ(Modbus_profiles_convert_priority(16), 0.125);
    EXPECT_EQ(Modbus_profiles_convert_priority(255), 0.125);
}

}  // namespace
