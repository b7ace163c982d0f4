// The steam tables and their interpolation against IAPWS-IF97 (python3-iapws) and published values.
#include <gtest/gtest.h>

#include <algorithm>

#include "steam/steam_tables.h"

namespace {

// One reference point. vg and hg belong to dry steam, whereas the tables store the differences vfg
// and hfg, so the test adds vf or hf before comparing. The tolerance is a fraction of the
// reference value, not an absolute amount.
struct Reference {
    int use;  // 0 temperature (°C), 1 pressure (MPa)
    f64 key, vf, vg, hf, hg, tolerance;
};

constexpr Reference kReference[] = {
#include "steam_reference.inc"
};

TEST(SteamTables, InterpolationStaysCloseToIapwsIf97) {
    for (const Reference& r : kReference) {
        // The key is a temperature or a pressure depending on use, so it must be looked up in the
        // matching table.
        const steam::SteamTable& table = r.use == 0 ? steam::kTemperatureTable : steam::kPressureTable;
        const steam::SteamRow row = steam::steam_lookup(table, static_cast<f32>(r.key));
        SCOPED_TRACE(testing::Message() << (r.use == 0 ? "degC " : "MPa ") << r.key);
        EXPECT_NEAR(row.vf, r.vf, r.vf * r.tolerance);
        EXPECT_NEAR(row.vf + row.vfg, r.vg, r.vg * r.tolerance);
        EXPECT_NEAR(row.hf, r.hf, r.hf * r.tolerance);
        EXPECT_NEAR(row.hf + row.hfg, r.hg, r.hg * r.tolerance);
    }
}

// A tolerance of 1e-3 is 0.1 % of each value, for example about 0.42 on an hf of 419.17.
TEST(SteamTables, PublishedValuesAtOneHundredDegrees) {
    const steam::SteamRow row = steam::steam_lookup(steam::kTemperatureTable, 100.0f);
    EXPECT_NEAR(row.vf + row.vfg, 1.672, 1.672 * 1e-3);
    EXPECT_NEAR(row.hf, 419.17, 419.17 * 1e-3);
    EXPECT_NEAR(row.hfg, 2256.4, 2256.4 * 1e-3);
}

TEST(SteamTables, KeysAndDocumentedRows) {
    const steam::SteamTable& t = steam::kTemperatureTable;
    const steam::SteamTable& p = steam::kPressureTable;
    ASSERT_EQ(t.count, 377u);
    ASSERT_EQ(p.count, 291u);
    EXPECT_EQ(t.rows[0].key, 0.0);
    EXPECT_EQ(t.rows[1].key, 0.01);
    EXPECT_EQ(t.rows[375].key, 373.5);
    EXPECT_EQ(t.last(), 373.946);
    EXPECT_EQ(p.first(), 0.000611657);
    EXPECT_EQ(p.last(), 22.064);
    // The temperature table has an extra row at 0.01 after the one at 0, so from index 2 the key
    // is the index less one: rows[2] is 1 °C and rows[374] is 373 °C. The last two rows, 373.5 and
    // 373.946, leave the whole-degree pattern and are checked above.
    for (std::size_t k = 2; k < 375; ++k) EXPECT_EQ(t.rows[k].key, static_cast<f64>(k - 1));
    for (const steam::SteamTable* table : {&t, &p}) {
        // Strictly less, so a repeated key fails as well as one out of order.
        for (std::size_t k = 1; k < table->count; ++k) EXPECT_LT(table->rows[k - 1].key, table->rows[k].key);
    }
    // The expected row lists key, vf, vfg, hf and hfg in that order. Rows from near both ends of
    // each table are picked.
    struct Row {
        const steam::SteamTable* table;
        steam::SteamRow row;
    } const documented[] = {
        {&p, {0.0007, 0.00100011, 181.222, 7.88979, 2496.46}},  {&p, {0.001, 0.00100014, 129.182, 29.2982, 2484.38}},
        {&p, {21.8, 0.00251668, 0.00152731, 1971.88, 258.691}}, {&p, {22.064, 0.00310559, 0, 2087.55, 0}},
        {&t, {1, 0.00100015, 192.444, 4.17665, 2498.55}},       {&t, {2, 0.00100011, 179.763, 8.3916, 2496.17}},
        {&t, {373.5, 0.00265756, 0.00108701, 2002.95, 186.19}}, {&t, {373.946, 0.00310559, 0, 2087.55, 0}},
    };
    for (const Row& d : documented) {
        SCOPED_TRACE(d.row.key);
        const steam::SteamRow* end = d.table->rows + d.table->count;
        // The row is found by its exact key rather than through steam_lookup, so the stored
        // numbers are checked without interpolation.
        const steam::SteamRow* found =
            std::find_if(d.table->rows, end, [&](const steam::SteamRow& r) { return r.key == d.row.key; });
        // This has to stop the test, since the end pointer must not be dereferenced below.
        ASSERT_NE(found, end);
        const steam::SteamRow& got = *found;
        EXPECT_DOUBLE_EQ(got.vf, d.row.vf);
        EXPECT_DOUBLE_EQ(got.vfg, d.row.vfg);
        EXPECT_DOUBLE_EQ(got.hf, d.row.hf);
        EXPECT_DOUBLE_EQ(got.hfg, d.row.hfg);
    }
}

}  // namespace
