// Cold start with generated defaults, and parameter texts of a class with several instances,
// translations and subclass names.
#include <string>

#include "base/be.h"
#include "blockgen/classes.h"
#include "fixture_class.h"
#include "model/instances.h"
#include "model/registry.h"
#include "model/texts.h"
#include "param/param_access.h"
#include "testsupport/text16.h"

namespace fx {
namespace {

using ParamColdStart = ParamTest;

using testsupport::narrow;

TEST_F(ParamColdStart, EveryInstanceGetsTheDefaultsOfItsDataFile) {
    *PA_Get_Value_Pointer(at(4, 0, SHORT)) = 0x55;
    // Instance 4 was given a non-zero SHORT beforehand, so the 0 expected at the end proves that
    // its RAM was cleared.
    exe_cold_start();
    // Instances 0 and 9 are the two ends of the valid range.
    for (u8 inst : {u8{0}, u8{9}}) {
        EXPECT_EQ(*PA_Get_Value_Pointer(at(inst, 0, BYTE)), 42);
        EXPECT_EQ(load_be<f32>(PA_Get_Value_Pointer(at(inst, 0, NVFLOAT))), 12.5f);
        char16be name[16];
        ASSERT_EQ(param::read_external_text(at(inst, 0, NAME), name, 16), READ_OK);
        EXPECT_EQ(narrow(name), "Fixture");
    }
    EXPECT_EQ(load_be<i16>(PA_Get_Value_Pointer(at(4, 0, SHORT))), 0);  // the class's own cold start
}

// SetUp leaves the RAM zeroed, so a 42 seen by the hook in the last instance means that the
// defaults were already applied. The flag is static because the hook is a lambda without captures.
TEST_F(ParamColdStart, ColdStartRunsTheWiringHookLast) {
    static bool defaults_applied_first = false;
    set_cold_start_wiring_hook([] { defaults_applied_first = *PA_Get_Value_Pointer(at(9, 0, BYTE)) == 42; });
    exe_cold_start();
    // The hook is withdrawn so that later cold starts do not run it.
    set_cold_start_wiring_hook(nullptr);
    EXPECT_TRUE(defaults_applied_first);
}

// Instances are numbered from 1 in texts, so instance 2 reads "3". Parameter 5 is 1 * 3 + 2, hence
// Point2_3, and a parameter beyond the count still yields a text.
TEST_F(ParamColdStart, ParameterTextsInTheCurrentLanguage) {
    char16be buf[64];
    EXPECT_EQ(narrow(cisp_to_text(at(2, 0, BYTE), buf, 64)), "Fixture.3.Main.Byte");
    EXPECT_EQ(narrow(cisp_to_text(at(0, 2, 5), buf, 64)), "Fixture.1.Points.Point2_3");
    EXPECT_EQ(narrow(cisp_to_text(at(0, 0, SIGNED + 1), buf, 64)), "Fixture.1.Main.Wrong S");
    // The language is looked up in the instrument's NV data at each call, so changing this byte
    // between two calls is enough.
    cl[CL_qv_instrument].info->nv[74] = LANG_FRENCH;
    EXPECT_EQ(narrow(cisp_to_text(at(2, 0, BYTE), buf, 64)), "Banc.3.Main.Byte");
    cl[CL_qv_instrument].info->nv[74] = LANG_GERMAN;  // no German name: English
    EXPECT_EQ(narrow(cisp_to_text(at(2, 0, BYTE), buf, 64)), "Fixture.3.Main.Byte");
}

TEST_F(ParamColdStart, EnumerationTextsAreTranslatedWithFallback) {
    const ClassInfo* info = class_info(kClass);
    const EnumPair& five = info->enums[0].pairs[2];
    ASSERT_EQ(five.value, 5);
    // Class texts are big-endian 16-bit units ending in a zero unit. Keeping the low byte is
    // enough here, as the German u-umlaut is 0xFC.
    auto text = [&](u8 lang) {
        const u8* t = class_text(CL_fixture_class, five.text, lang);
        std::string s;
        for (std::size_t k = 0; load_be<u16>(t + 2 * k) != 0; ++k)
            s.push_back(static_cast<char>(load_be<u16>(t + 2 * k) & 0xFF));
        return s;
    };
    EXPECT_EQ(text(LANG_ENGLISH), "Five");
    EXPECT_EQ(text(LANG_GERMAN), "F\xFCnf");
    EXPECT_EQ(text(LANG_SPANISH), "Five");
    // Text numbers out of range on either side give null instead of reading past the table.
    EXPECT_EQ(class_text(CL_fixture_class, 30000, LANG_ENGLISH), nullptr);
    EXPECT_EQ(class_text(CL_fixture_class, -30000, LANG_ENGLISH), nullptr);
}

}  // namespace
}  // namespace fx
