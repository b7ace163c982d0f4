// The start-up storage check: a non-volatile parameter written in operation needs a runtime slot or
// a place on the safe list; every other one is reported by address, in every instance.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/engine_cycle.h"
#include "engine/engine_services.h"
#include "testsupport/wire_fixture.h"

namespace {

// Everything outside the fixture class is covered; inside it the runtime table holds NvByte and the
// safe list NvFloat, so NvEdge and NvEnum are planted faults.
bool inRuntimeTable(void*, CISP cisp) {
    return cisp_class(cisp) != fixture::kClass || cisp_parameter(cisp) == fixture::NV_BYTE;
}
bool onSafeList(void*, CISP cisp) {
    return cisp_class(cisp) != fixture::kClass || cisp_parameter(cisp) == fixture::NV_FLOAT;
}

std::string warning(u8 instance, u8 p) {
    char text[64];
    std::snprintf(text, sizeof text, "WARNING: 0x%08x CISP is a runtime EEPROM parameter\n",
                  static_cast<unsigned>(fixture::param(instance, p)));
    return text;
}

struct Report {
    bool found;
    std::string out;
};

Report runCheck(EngineServices* s) {
    engine_set_services(s);
    testing::internal::CaptureStdout();
    const bool found = invalid_nvol_parameter_storage();
    Report r{found, testing::internal::GetCapturedStdout()};
    engine_set_services(nullptr);
    return r;
}

TEST(StorageCheck, PlantedParametersAreReportedInEveryInstanceAndNothingElse) {
    EngineServices s;
    s.in_runtime_nvol_table = inRuntimeTable;
    s.is_safe_parameter = onSafeList;
    const Report r = runCheck(&s);
    EXPECT_TRUE(r.found);
    for (u8 instance : {u8{0}, u8{249}}) {
        EXPECT_NE(r.out.find(warning(instance, fixture::NV_EDGE)), std::string::npos) << unsigned{instance};
        EXPECT_NE(r.out.find(warning(instance, fixture::NV_ENUM)), std::string::npos) << unsigned{instance};
    }
    for (u8 p : {fixture::NV_BYTE, fixture::NV_FLOAT, fixture::BYTE, fixture::CFG_BYTE}) {
        EXPECT_EQ(r.out.find(warning(0, p)), std::string::npos) << unsigned{p};
    }
    // Two lines per instance, nothing besides them.
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, 2u * 250u) << r.out.substr(0, 500);
}

TEST(StorageCheck, CoveredParametersPassSilently) {
    EngineServices s;
    s.in_runtime_nvol_table = inRuntimeTable;
    s.is_safe_parameter = [](void*, CISP) { return true; };
    const Report r = runCheck(&s);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.out, "");
}

}  // namespace
