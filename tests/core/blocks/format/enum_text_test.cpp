// Enumeration texts, values shown as text or number, and the Modbus master's device selector.
#include "format/enum_text.h"
#include "blockgen/globals.h"
#include "blockgen/velk_strings.h"
#include "format_fixture.h"
#include "model/instances.h"
#include "model/registry.h"

namespace fmt {
namespace {

using EnumTextTest = FormatTest;

TEST_F(EnumTextTest, ClassEnumerationsBySignedness) {
    EXPECT_EQ(narrow(get_enum_string(at(1, BYTE), 2)), "Two");
    EXPECT_EQ(get_enum_string(at(1, BYTE), 3), nullptr);
    EXPECT_EQ(get_enum_string(at(1, BYTE), 258), nullptr);  // not the byte 2
    // i16 compares signed: -1 is "Minus", 255 is not
    EXPECT_EQ(narrow(get_enum_string(at(1, SHORT), -1)), "Minus");
    EXPECT_EQ(get_enum_string(at(1, SHORT), 255), nullptr);
    // the parameter's own lookup always compares unsigned
    EXPECT_EQ(narrow(PA_Get_Param_Enum_String(at(1, SHORT), 255)), "Minus");
    EXPECT_EQ(PA_Get_Param_Enum_String(at(1, SHORT), -1), nullptr);
    EXPECT_EQ(get_enum_string(at(1, LONG), 0), nullptr);  // no enumeration
    EXPECT_EQ(get_enum_string(0x01000000, 0), nullptr);
    set_language(4);
    EXPECT_EQ(narrow(get_enum_string(at(1, BYTE), 5)), "Fünf");
}

TEST_F(EnumTextTest, ClassAndSharedEnumerationsByReference) {
    EXPECT_EQ(narrow(PA_Get_Class_Enum_String(kClass, 1, 5)), "Five");
    EXPECT_EQ(narrow(PA_Get_Class_Enum_String(kClass, -8, 1)), "On");
    EXPECT_EQ(PA_Get_Class_Enum_String(kClass, 40, 0), nullptr);
    EXPECT_EQ(PA_Get_Class_Enum_String(0x01, 0, 0), nullptr);
    EXPECT_EQ(narrow(PA_Get_Globals_Enum_String(-9, 2)), ">Range");
    EXPECT_EQ(narrow(PA_Get_Globals_Enum_String(-9, 9)), "No Data");
    EXPECT_EQ(PA_Get_Globals_Enum_String(-9, 10), nullptr);
    EXPECT_EQ(PA_Get_Globals_Enum_String(-100, 0), nullptr);
    EXPECT_EQ(PA_Get_Globals_Enum_String(3, 0), nullptr);
}

TEST_F(EnumTextTest, FrontPanelEnumerationsThatDoNotExistAnswerNothing) {
    EXPECT_EQ(PA_Get_Enum_String(200, 0), nullptr);
    EXPECT_EQ(PA_Get_NumOf_Enums(-1), 0);
    EXPECT_EQ(PA_Get_NumOf_Enums(100), 0);
}

// The front-panel enumerations sit at the indexes their callers name; the slots between are empty.
TEST_F(EnumTextTest, FrontPanelEnumerationsAtTheirIndexes) {
    static_assert(velk_strings_enum::group_messages == 9 && velk_strings_enum::system_messages == 11);
    static_assert(velk_strings_enum::upgrade_messages == 19 && globals_enum::status == -9);
    EXPECT_EQ(narrow(PA_Get_Enum_String(9, 2)), "Time/Date changed");
    EXPECT_EQ(narrow(PA_Get_Enum_String(11, 13)), "Clock failure. Instrument has defaulted the date and time.");
    EXPECT_EQ(narrow(PA_Get_Enum_String(19, 0)), "Failed to copy upgrade file");
    EXPECT_EQ(narrow(PA_Get_Enum_String(2, 13)), "Units=");
    EXPECT_EQ(PA_Get_Enum_String(9, 4), nullptr);  // a value the enumeration does not list
    EXPECT_EQ(PA_Get_Enum_String(0, 0), nullptr);
    EXPECT_EQ(PA_Get_NumOf_Enums(10), 3);
    EXPECT_EQ(PA_Get_NumOf_Enums(12), 0);
}

TEST_F(EnumTextTest, NumbersWhereThereIsNoText) {
    u8 is_enum = 9;
    EXPECT_EQ(narrow(ui_int_to_enum(at(1, BYTE), 2, &is_enum)), "Two");
    EXPECT_EQ(is_enum, 1);
    EXPECT_EQ(narrow(ui_int_to_enum(at(1, BYTE), 3, &is_enum)), "3");
    EXPECT_EQ(is_enum, 0);
    EXPECT_EQ(narrow(ui_int_to_enum(at(1, LONG), -2147483647 - 1, nullptr)), "-2147483648");
    // the bit parameter's bit 3, and bit 0 of an edge
    EXPECT_EQ(narrow(ui_bool_to_str(at(1, BIT3), 0x08, &is_enum)), "Yes");
    EXPECT_EQ(narrow(ui_bool_to_str(at(1, BIT3), 0xF7, &is_enum)), "No");
    EXPECT_EQ(narrow(ui_edge_to_str(at(1, EDGE), 0x03, &is_enum)), "Yes");
    EXPECT_EQ(narrow(ui_edge_to_str(at(1, EDGE), 0x02, &is_enum)), "No");
}

TEST_F(EnumTextTest, SlaveDeviceShowsTheSelectedDevicesName) {
    put_text(nv(5) + 30, "Boiler house");
    put_text(nv(231) + 30, "Last");
    EXPECT_EQ(narrow(get_enum_string(kSlaveDevice, 5)), "Boiler house");
    EXPECT_EQ(narrow(get_enum_string(at(3, 0, 17), 231)), "Last");  // any instance selects
    EXPECT_EQ(narrow(get_enum_string(kSlaveDevice, 0)), "");
    // past the device table there is no device and no text
    EXPECT_EQ(get_enum_string(kSlaveDevice, 232), nullptr);
    EXPECT_EQ(get_enum_string(kSlaveDevice, -1), nullptr);
    u8 is_enum = 1;
    EXPECT_EQ(narrow(ui_int_to_enum(kSlaveDevice, 232, &is_enum)), "232");
    EXPECT_EQ(is_enum, 0);
}

TEST_F(EnumTextTest, UnterminatedDeviceNameEndsAtTheDevicesArea) {
    // 45 characters fill the name field to the end of the instance's area; the next instance's
    // data follows directly
    const std::string full(45, 'x');
    put_text(nv(7) + 30, full.c_str(), false);
    put_text(nv(8), "NEXT");
    EXPECT_EQ(narrow(get_enum_string(kSlaveDevice, 7)), full);
}

TEST_F(EnumTextTest, InstrumentLanguageAndTimeZoneTexts) {
    set_language(4);
    EXPECT_EQ(narrow(PA_Get_Current_Language()), "Deutsch");
    set_language(0);
    EXPECT_EQ(narrow(PA_Get_Current_Language()), "English");
    exe_get_nv_data(make_block_key(0xE8, 0))[76] = 13;
    EXPECT_EQ(narrow(PA_Get_Current_TimeZone()), "GMT");
    exe_get_nv_data(make_block_key(0xE8, 0))[76] = 22;
    EXPECT_EQ(narrow(PA_Get_Current_TimeZone()), "GMT+05:45");
}

}  // namespace
}  // namespace fmt
