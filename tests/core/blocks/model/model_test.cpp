// The generated registry: class table, instance list, data areas, lookups and parameter texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "blockgen/classes.h"
#include "model/instances.h"
#include "model/registry.h"
#include "testsupport/text16.h"

namespace {

using testsupport::narrow;

// Keys hold the class id in the high byte and the instance in the low byte, so ascending keys
// group the instances of a class together. The sum over the class table ties the list length to
// max_instances.
TEST(ModelTest, InstanceListIsSortedAndComplete) {
    EXPECT_TRUE(std::is_sorted(inst_tab, inst_tab + INSTANCE_COUNT));
    unsigned total = 0;
    for (const ClassEntry& e : cl) total += e.max_instances;
    EXPECT_EQ(total, INSTANCE_COUNT);
    EXPECT_EQ(inst_tab[0], 0x0000);
    EXPECT_EQ(inst_tab[INSTANCE_COUNT - 1], 0xFD00);
}

// The lookup goes from a class id to its index in cl. Ids without a class hold
// CLASS_TRANSLATE_NONE and are skipped, and the count of the others must come to CLASS_COUNT.
TEST(ModelTest, ClassTranslateIsTheInverseOfTheClassTable) {
    int named = 0;
    for (int id = 0; id < 256; ++id) {
        const u8 index = class_translate[id];
        if (index == CLASS_TRANSLATE_NONE) continue;
        ++named;
        // An assertion rather than an expectation, because the next line indexes cl with this
        // value.
        ASSERT_LT(index, CLASS_COUNT);
        EXPECT_EQ(GetMaxInstances(static_cast<u8>(id)), cl[index].max_instances);
    }
    EXPECT_EQ(named, CLASS_COUNT);
    EXPECT_EQ(GetMaxInstances(0x01), 0);
}

TEST(ModelTest, DataAreasLieWhereTheImageLayoutPutsThem) {
    EXPECT_EQ(NV_OFFSET_qv_instrument, 158520u);
    // Instance 16 is the sixteenth area, so it lies 15 strides of 5632 bytes after the first:
    // 309592 + 84480 = 394072.
    EXPECT_EQ(NV_OFFSET_io_module_16, 309592u + 5632u * 15);
    EXPECT_EQ(NV_OFFSET_qv_web, 468628u);
    EXPECT_EQ(cl[CL_network].info->nv, g_nv_mirror + 158954);
    EXPECT_EQ(g_nv_class_offset[CL_email], 400348u);
}

TEST(ModelTest, InstanceLookups) {
    EXPECT_EQ(find_exec(0x0908), INSTANCE_NODE_NONE);
    EXPECT_EQ(find_exec(0xFD00), 1252);
    // every instance is found at its own node; one past each class's last instance is not
    for (u16 node = 0; node < INSTANCE_COUNT; ++node) {
        ASSERT_EQ(find_exec(inst_tab[node]), node) << std::hex << inst_tab[node];
        // The test for the end of the list comes first, so that inst_tab[node + 1] is not read
        // past the table.
        const bool last_of_class =
            node + 1 == INSTANCE_COUNT || block_key_class(inst_tab[node + 1]) != block_key_class(inst_tab[node]);
        // Instance 0xFF is left out because adding 1 would carry into the class byte and name
        // another class: 0xEEFF would become 0xEF00.
        if (last_of_class && block_key_instance(inst_tab[node]) != 0xFF) {
            EXPECT_EQ(find_exec(static_cast<BlockKey>(inst_tab[node] + 1)), INSTANCE_NODE_NONE)
                << std::hex << inst_tab[node];
        }
    }
    EXPECT_EQ(find_exec(0x0100), INSTANCE_NODE_NONE);  // no such class
    EXPECT_EQ(exe_get_RAM_data(0x0908), nullptr);
    // Instances count from 0, so key 0x0907 is the eighth and its data starts 7 * 3500 = 24500
    // bytes into the class's RAM.
    EXPECT_EQ(exe_get_RAM_data(0x0907), cl[CL_Wiring].info->ram + 7 * 3500);
    EXPECT_EQ(exe_get_RAM_data(0x0107), nullptr);  // no such class
    EXPECT_EQ(exe_get_nv_data(0x0107), nullptr);
    EXPECT_EQ(exe_get_nv_data(0xE601), g_nv_mirror + 8000 + 292);
}

TEST(ModelTest, ParameterTexts) {
    // A CISP carries the class in its top byte, the instance in the next and the parameter in the
    // low 16 bits. Texts number instances from 1, so 0xEE0B0008 has instance 0x0B = 11 and reads
    // OR.12.
    struct Case {
        CISP cisp;
        const char* text;
    } cases[] = {
        {0xEE000000u, "OR.1..Input1"},
        {0xEE0B0008u, "OR.12..Output"},
        {0xF7000100u, "Modbus Master.Slave 1.Main.Online"},
        {0xF7000140u, "Modbus Master.Slave 1.Main.Wrong S"},
        {0xF7E70000u, "Modbus Master.Slave 232."},
        {0x97000000u, "IO Module 10."},
        {0xE8000200u, "Instrument.Locale.Language"},  // one instance: no instance part
        {0x01000000u, "Wrong C"},
    };
    for (const Case& c : cases) {
        char16be buf[64];
        const std::string got = narrow(cisp_to_text(c.cisp, buf, 64));
        // Only the start is compared, so a case may give just the part of the text it is about.
        EXPECT_EQ(got.substr(0, std::strlen(c.text)), c.text) << std::hex << c.cisp;
    }
    // The capacity counts the terminator: four characters leave room for "OR." and the end mark.
    char16be small[4];
    EXPECT_EQ(narrow(cisp_to_text(0xEE000000u, small, 4)), "OR.");
}

TEST(ModelTest, MissingTranslationsFallBackToEnglish) {
    cl[CL_qv_instrument].info->nv[74] = 4;  // German
    char16be buf[32];
    EXPECT_EQ(narrow(cisp_to_text(0xEE000008u, buf, 32)), "OR.1..Output");
    // The mirror is shared by the whole process, so the language byte is put back for the tests
    // that follow. The check above is an expectation, so this line runs even when it fails.
    cl[CL_qv_instrument].info->nv[74] = 0;
}

}  // namespace
