// Names and dictionary texts in the current language, with English where a translation is missing.
#include "format/dictionary.h"
#include "blockgen/globals.h"
#include "blockgen/velk_strings.h"
#include "format_fixture.h"
#include "model/instances.h"
#include "model/registry.h"

namespace fmt {
namespace {

using DictionaryTest = FormatTest;

TEST_F(DictionaryTest, NamesInTheCurrentLanguage) {
    struct Case {
        u8 language;
        const char* class_name;
        const char* subclass;
        const char* bit_name;
    };
    const Case cases[] = {
        {0, "Fixture", "Main", "Bit3"},
        {2, "Banc", "Main", "Bit3"},  // no French subclass or parameter name: English
        {4, "Prüfling", "Haupt", "Bit drei"},
        {8, "Fixture", "Main", "Bit3"},  // no Italian at all
        {1, "Fixture", "Main", "Bit3"},  // not a language of the tables: English
        {3, "Fixture", "Main", "Bit3"},
    };
    for (const Case& c : cases) {
        set_language(c.language);
        EXPECT_EQ(narrow(PA_Get_Class_Name(kClass)), c.class_name) << int(c.language);
        EXPECT_EQ(narrow(PA_Get_SubClass_Name(kClass, 1)), c.subclass) << int(c.language);
        EXPECT_EQ(narrow(PA_Get_Param_Name(at(1, BIT3))), c.bit_name) << int(c.language);
    }
}

TEST_F(DictionaryTest, EmptyTranslationFallsBackToEnglish) {
    const EnumDescriptor& noyes = class_info(kClass)->enums[0];
    set_language(2);  // the French "No" is given empty
    EXPECT_EQ(narrow(PA_Get_Dict_String(at(1, 0), noyes.pairs[0].text)), "No");
    set_language(4);
    EXPECT_EQ(narrow(PA_Get_Dict_String(at(1, 0), noyes.pairs[0].text)), "Nein");
}

TEST_F(DictionaryTest, NegativeIdsNameSharedTexts) {
    const EnumDescriptor& off_on = GlobalsEnums[7];
    ASSERT_LT(off_on.pairs[1].text, 0);
    EXPECT_EQ(narrow(PA_Get_Dict_String(at(1, 0), off_on.pairs[1].text)), "On");
    EXPECT_EQ(narrow(PA_Get_Dict_String(CISP_NONE, off_on.pairs[1].text)), "On");  // any class
    EXPECT_EQ(PA_Get_Dict_String(at(1, 0), 30000), nullptr);
    EXPECT_EQ(PA_Get_Dict_String(at(1, 0), -30000), nullptr);
    EXPECT_EQ(PA_Get_Dict_String(CISP_NONE, 1), nullptr);
}

// Code asks for these texts by id: the ids are fixed and hold their texts in every language.
TEST_F(DictionaryTest, PinnedIdsHoldTheirTexts) {
    static_assert(globals_text::too_high == -47 && globals_text::too_low == -48);
    static_assert(velk_strings_text::unconfigured == 56);
    for (u8 language : {0, 2, 4, 8, 16}) {
        set_language(language);
        EXPECT_EQ(narrow(PA_Get_Dict_String(CISP_NONE, -47)), "HHHH") << int(language);
        EXPECT_EQ(narrow(PA_Get_Dict_String(at(1, 0), -48)), "LLLL") << int(language);
        EXPECT_EQ(narrow(PA_Get_Dictionary_String(56)), "Unconfigured") << int(language);
    }
    // the ids below a pinned one that no text took are empty texts, not holes
    EXPECT_EQ(narrow(PA_Get_Dictionary_String(55)), "");
    EXPECT_EQ(PA_Get_Dict_String(CISP_NONE, globals_text::too_low - 1000), nullptr);
}

TEST_F(DictionaryTest, InstanceNames) {
    char16be buf[8];
    EXPECT_EQ(narrow(PA_Get_Instance_Name(kClass, 0, buf)), "Slave 1");
    EXPECT_EQ(narrow(PA_Get_Instance_Name(kClass, 231, buf)), "Slave 232");
    // classes without instance names, or instances beyond them: the number from 1
    EXPECT_EQ(PA_Get_Instance_Name(0xE7, 29, buf), buf);
    EXPECT_EQ(narrow(buf), "30");
    EXPECT_EQ(narrow(PA_Get_Instance_Name(kClass, 255, buf)), "256");
    EXPECT_EQ(narrow(PA_Get_Instance_Name(0x01, 0, buf)), "1");
}

TEST_F(DictionaryTest, PlaceholdersForWhatDoesNotExist) {
    EXPECT_EQ(narrow(PA_Get_Param_Name(0x01000000)), "Wrong C");
    EXPECT_EQ(narrow(PA_Get_Class_Name(0x01)), "Wrong C");
    EXPECT_EQ(narrow(PA_Get_SubClass_Name(0x01, 0)), "Wrong C");
    EXPECT_EQ(narrow(PA_Get_Param_Name(at(0, 0))), "Wrong S");  // subclass without parameters
    EXPECT_EQ(narrow(PA_Get_Param_Name(at(9, 0))), "Wrong S");  // no such subclass
    EXPECT_EQ(narrow(PA_Get_Param_Name(at(3, 1))), "Wrong S");  // no such parameter
    EXPECT_EQ(narrow(PA_Get_SubClass_Name(kClass, 9)), "Wrong S");
    EXPECT_EQ(narrow(PA_Get_Param_Name(at(3, 0))), "Slave Device");
}

}  // namespace
}  // namespace fmt
