// Module names, the identification mapping, cycle rates, modes and point counts.
#include "io_spi/module_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What factoryQuery answers. The mapping test changes it between cases without registering the
// query again, so the query has to be asked at each mapping.
bool g_factory = false;
bool factoryQuery() { return g_factory; }

TEST(ModuleTypes, NamesBothWays) {
    struct Case {
        u32 type;
        const char* name;
    };
    // 7 and 22 are gaps inside the numbering, 44 and 255 lie past its end. All of them read
    // "Unknown", the name that type 1 has of its own.
    const Case names[] = {{0, "None"},     {1, "Unknown"}, {11, "DI8_LGv2"}, {27, "FI2"},     {42, "AI8_RT"},
                          {43, "AI8_FMA"}, {7, "Unknown"}, {22, "Unknown"},  {44, "Unknown"}, {255, "Unknown"}};
    for (const Case& c : names) EXPECT_STREQ(qioModuleGetNameFromType(c.type), c.name) << c.type;

    struct Back {
        const char* name;
        QioModuleType type;
    };
    // Names must match in case too: "ai2" is refused although AI2 is a type. An empty or null name
    // gives the unknown type and not a crash.
    const Back back[] = {{"AI8_FMA", QIO_MODULE_AI8_FMA}, {"None", QIO_MODULE_NONE},   {"RLY4v2", QIO_MODULE_RLY4V2},
                         {"XYZ", QIO_MODULE_UNKNOWN},     {"ai2", QIO_MODULE_UNKNOWN}, {"", QIO_MODULE_UNKNOWN},
                         {nullptr, QIO_MODULE_UNKNOWN}};
    for (const Back& b : back) EXPECT_EQ(qioModuleGetTypeFromName(b.name), b.type) << (b.name ? b.name : "null");

    // Every named type survives the round trip.
    for (u32 t = 0; t < QIO_MODULE_NAME_ENTRIES; ++t) {
        const char* name = qioModuleGetNameFromType(t);
        // The gaps in the numbering also read "Unknown", and that name can lead back to one number
        // at most, so they are left out of the round trip.
        if (std::string(name) != "Unknown") {
            EXPECT_EQ(qioModuleGetTypeFromName(name), t);
        }
    }
}

TEST(ModuleTypes, IdentMapping) {
    struct Case {
        u8 ident;
        u8 version;
        bool factory;
        QioModuleType type;
    };
    // Where the version matters the step is at 200: ident 4 gives DI8_LG at 199 and DI8_LGV2 at
    // 200. For idents 16 and 17 the lower version gives no usable type at all. Ident 73 is an
    // AI8_TC only while the factory query says yes, whereas ident 70 is one either way.
    const Case cases[] = {
        {0, 0, false, QIO_MODULE_NONE},
        {1, 100, false, QIO_MODULE_DI4},
        {4, 199, false, QIO_MODULE_DI8_LG},
        {4, 200, false, QIO_MODULE_DI8_LGV2},
        {5, 199, false, QIO_MODULE_DI8_CO},
        {5, 255, false, QIO_MODULE_DI8_COV2},
        {6, 1, false, QIO_MODULE_DI6_MV},
        {7, 1, false, QIO_MODULE_DI6_HV},
        {8, 1, false, QIO_MODULE_DI16},
        // version-1 four-channel outputs need a controller without a partner: never here
        {16, 199, false, QIO_MODULE_UNKNOWN},
        {16, 200, false, QIO_MODULE_DO4_LGV2},
        {17, 199, false, QIO_MODULE_UNKNOWN},
        {17, 200, false, QIO_MODULE_DO4_24V2},
        {32, 10, false, QIO_MODULE_UNKNOWN},
        {32, 201, false, QIO_MODULE_RLY4V2},
        {21, 1, false, QIO_MODULE_DO8},
        {22, 1, false, QIO_MODULE_DO16},
        {34, 1, false, QIO_MODULE_RLY8},
        {64, 1, false, QIO_MODULE_AI2},
        {66, 1, false, QIO_MODULE_ZI},
        {67, 1, false, QIO_MODULE_AI3},
        {69, 1, false, QIO_MODULE_AI4},
        {70, 1, false, QIO_MODULE_AI8_TC},
        {70, 1, true, QIO_MODULE_AI8_TC},
        {71, 1, false, QIO_MODULE_AI8_MA},
        {72, 1, false, QIO_MODULE_AI8_RT},
        {73, 1, false, QIO_MODULE_UNKNOWN},
        {73, 1, true, QIO_MODULE_AI8_TC},
        {80, 1, false, QIO_MODULE_AO2},
        {96, 1, false, QIO_MODULE_FI2},
        {2, 1, false, QIO_MODULE_UNKNOWN},
        {255, 255, false, QIO_MODULE_UNKNOWN},
    };
    qioSetFactoryCommsQuery(factoryQuery);
    for (const Case& c : cases) {
        g_factory = c.factory;
        EXPECT_EQ(qioModuleTypeFromIdent(c.ident, c.version), c.type)
            << "ident " << int(c.ident) << " version " << int(c.version) << " factory " << c.factory;
    }
    // Takes the query out again, so that later tests do not depend on g_factory, and sets up the
    // check below.
    qioSetFactoryCommsQuery(nullptr);
    EXPECT_EQ(qioModuleTypeFromIdent(73, 1), QIO_MODULE_UNKNOWN) << "no query: factory mode off";
}

TEST(ModuleTypes, RatesModesAndPoints) {
    EXPECT_EQ(qioQ5100GetNumberOfIOCycleRates(), 2u);
    EXPECT_EQ(qioQ5100GetCycleRateuS(QIO_CYCLE_FAST), 31250u);
    EXPECT_EQ(qioQ5100GetCycleRateuS(QIO_CYCLE_SLOW), 125000u);
    // The rates are numbered 0 and 1, so 2 is the first number without one and gives 0, not an
    // error.
    EXPECT_EQ(qioQ5100GetCycleRateuS(2), 0u);
    EXPECT_TRUE(qioQ5100IsOperatingModeSupported(6));
    EXPECT_FALSE(qioQ5100IsOperatingModeSupported(7));
    EXPECT_EQ(Q5810IOSystem_16w.kind, QIO_SYSTEM_KIND_Q5810);
    EXPECT_EQ(Q5810IOSystem_16w.sizeIndex, 8);
    EXPECT_EQ(Q51IOSystem_2w.kind, QIO_SYSTEM_KIND_Q51);

    // Indexed by point kind in the order analogue in, analogue out, digital in, digital out,
    // frequency in. The last 0 is for kind 5, which does not exist.
    const u32 perModule[] = {8, 2, 16, 16, 2, 0};
    for (u32 kind = 0; kind < 6; ++kind) EXPECT_EQ(qioQ5100GetMaximumNumberOfPointsPerModule(kind), perModule[kind]);

    struct Case {
        QioModuleType type;
        u32 ai, ao, di, dout, fi;
    };
    // The counts do not always follow the names: AI8_FMA and AI8_RT have four inputs, not eight,
    // and ZI has a digital output besides its two inputs. Code that sizes something by points
    // should ask for the count.
    const Case cases[] = {
        {QIO_MODULE_AI2, 2, 0, 0, 0, 0},      {QIO_MODULE_AI3, 3, 0, 0, 0, 0},     {QIO_MODULE_AI8_FMA, 4, 0, 0, 0, 0},
        {QIO_MODULE_AI8_RT, 4, 0, 0, 0, 0},   {QIO_MODULE_AI8_MA, 8, 0, 0, 0, 0},  {QIO_MODULE_ZI, 2, 0, 0, 1, 0},
        {QIO_MODULE_AO2, 0, 2, 0, 0, 0},      {QIO_MODULE_DI16, 0, 0, 16, 0, 0},   {QIO_MODULE_DI4, 0, 0, 4, 0, 0},
        {QIO_MODULE_DI8_COV2, 0, 0, 8, 0, 0}, {QIO_MODULE_DI6_HV, 0, 0, 6, 0, 0},  {QIO_MODULE_RLY4, 0, 0, 0, 4, 0},
        {QIO_MODULE_RLY8, 0, 0, 0, 8, 0},     {QIO_MODULE_DO16, 0, 0, 0, 16, 0},   {QIO_MODULE_FI2, 0, 0, 0, 0, 2},
        {QIO_MODULE_NONE, 0, 0, 0, 0, 0},     {QIO_MODULE_UNKNOWN, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Puts the columns into the order of the kind numbers, with a 0 for kind 5, so each module
        // is also checked for having no points of the other kinds.
        const u32 expected[] = {c.ai, c.ao, c.di, c.dout, c.fi, 0};
        for (u32 kind = 0; kind < 6; ++kind) {
            EXPECT_EQ(qioQ5100ModuleGetNumberOfPoints(c.type, kind), expected[kind])
                << qioModuleGetNameFromType(c.type) << " kind " << kind;
        }
    }
}

}  // namespace
