// The profile table, the rows of every profile and the identification codes.
#include "master_block/profiles.h"
#include "slave/identity.h"

namespace mbprofile {

namespace {

constexpr ENUM_MCUpdateIntervals H = MC_HIGH, M = MC_MEDIUM, L = MC_LOW, A = MC_ACYCLIC;

// Every profile ends with its User Defined row (scalable) and its Off row.
constexpr Row userDefined(u8 value) { return {value, MC_INT, 0, 3, 0, L, 1, 0, true}; }
// The register and function are only placeholders: create() recognises the Off value and builds no
// transaction. The row must come last, since findRow() stops at it.
constexpr Row off(u8 value) { return {value, MC_INT, 0, 3, 0, L, 1, 0, false}; }

// Has no preset registers: an item is either Off or User Defined, and the latter keeps the
// address, function and type it was given.
constexpr Row kThirdParty[] = {userDefined(250), off(251)};

// Rows 41 and 42 share a register, one reading and one writing it, as do 44 and 45. Instance 2 of
// row 40 lies at 0x5F74 + 0xEE = 0x6062.
constexpr Row kTarn4[] = {
    {40, MC_REAL, 0, 3, 0x5F74, H, 16, 0xEE, false},
    {41, MC_REAL, 0, 3, 0x6020, M, 16, 0xEE, false},
    {42, MC_REAL, 0, 16, 0x6020, M, 16, 0xEE, false},
    {43, MC_REAL, 0, 3, 0x5F7B, M, 16, 0xEE, false},
    {44, MC_REAL, 0, 3, 0x5F77, M, 16, 0xEE, false},
    {45, MC_REAL, 0, 16, 0x5F77, M, 16, 0xEE, false},
    {46, MC_REAL, 0, 3, 0x5F79, M, 16, 0xEE, false},
    {47, MC_INT, 0, 3, 0x2809, H, 32, 0x10, false},
    {48, MC_INT, 0, 6, 0x000A, A, 16, 0x100, false},
    {49, MC_INT, 0, 3, 0x1080, H, 1, 0, false},
    {50, MC_INT, 0, 3, 0x1081, H, 1, 0, false},
    {51, MC_INT, 0, 3, 0x1082, H, 1, 0, false},
    {52, MC_INT, 0, 3, 0x1083, H, 1, 0, false},
    {53, MC_REAL, 0, 3, 0x5019, H, 32, 0x46, false},
    userDefined(54),
    off(55),
};

// Each row has one instance and stride 0, so number is clipped to 1. The integer rows marked true
// can take a decimal point through the item's scaling.
constexpr Row kQ8[] = {
    {110, MC_INT, 0, 3, 0x0001, H, 1, 0, true},
    {111, MC_INT, 0, 3, 0x0002, M, 1, 0, true},
    {112, MC_INT, 0, 6, 0x0002, M, 1, 0, true},
    {113, MC_INT, 0, 3, 0x0005, M, 1, 0, true},
    {114, MC_INT, 0, 6, 0x0111, A, 1, 0, false},
    {115, MC_INT, 0, 3, 0x0003, H, 1, 0, true},
    {116, MC_INT, 0, 6, 0x0003, M, 1, 0, true},
    {117, MC_INT, 0, 3, 0x0004, M, 1, 0, true},
    userDefined(118),
    off(119),
};

// A real fills two registers, so row 34 writes with function 16; function 6 writes a single
// register and serves the integer row 37. Instance 8 of row 36 lies at 0x2809 + 7 * 0x10 = 0x2879.
constexpr Row kQ8R[] = {
    {31, MC_REAL, 0, 3, 0x58C7, H, 2, 0xF4, false},
    {32, MC_REAL, 0, 3, 0x58CE, M, 2, 0xF4, false},
    {33, MC_REAL, 0, 3, 0x58CA, M, 2, 0xF4, false},
    {34, MC_REAL, 0, 16, 0x58CA, M, 2, 0xF4, false},
    {35, MC_REAL, 0, 3, 0x58CC, M, 2, 0xF4, false},
    {36, MC_INT, 0, 3, 0x2809, H, 8, 0x10, false},
    {37, MC_INT, 0, 6, 0x0111, A, 2, 0x400, false},
    userDefined(38),
    off(39),
};

// Rows 16 to 19 read the same register and differ only in the bit, 0 to 3. Value 23 has no row: it
// passes the range check of 12 to 25, but findRow() returns null and the instance count becomes 0.
constexpr Row kQ7[] = {
    {12, MC_INT, 0, 3, 0x0001, H, 1, 0, true},
    {13, MC_INT, 0, 3, 0x0002, M, 1, 0, true},
    {14, MC_INT, 0, 6, 0x0002, M, 1, 0, true},
    {15, MC_INT, 0, 3, 0x0005, M, 1, 0, true},
    {16, MC_BIT, 0, 3, 0x004B, H, 1, 0, false},
    {17, MC_BIT, 1, 3, 0x004B, H, 1, 0, false},
    {18, MC_BIT, 2, 3, 0x004B, H, 1, 0, false},
    {19, MC_BIT, 3, 3, 0x004B, H, 1, 0, false},
    {20, MC_INT, 0, 6, 0x0003, M, 1, 0, true},
    {21, MC_INT, 0, 3, 0x0004, M, 1, 0, true},
    {22, MC_INT, 0, 6, 0x0111, A, 1, 0, false},
    userDefined(24),
    off(25),
};

// Row 7 steps by 0x200 where the real rows step by 0x400. Instance 8 of row 0 lies at 0x8002 + 7 *
// 0x400 = 0x9C02.
constexpr Row kQ51K[] = {
    {0, MC_REAL, 0, 3, 0x8002, H, 8, 0x400, false},
    {1, MC_REAL, 0, 3, 0x8004, M, 8, 0x400, false},
    {2, MC_REAL, 0, 16, 0x8004, M, 8, 0x400, false},
    {3, MC_REAL, 0, 3, 0x800A, M, 8, 0x400, false},
    {4, MC_REAL, 0, 3, 0x8006, M, 8, 0x400, false},
    {5, MC_REAL, 0, 16, 0x8006, M, 8, 0x400, false},
    {6, MC_REAL, 0, 3, 0x8008, M, 8, 0x400, false},
    {7, MC_INT, 0, 6, 0x0098, A, 8, 0x200, false},
    userDefined(8),
    off(9),
};

// Two profiles share this table, so a change here affects both. Rows 61 and 63 adjoin: instance 75
// of row 61 is at 0xF8C3 + 74 * 4 = 0xF9EB, and row 63 starts four registers later at 0xF9EF. Rows
// 65 and 66 interleave, two registers apart within each stride of 0x24. Rows 70 to 72 send a
// constant 1.
constexpr Row kJ660[] = {
    {61, MC_REAL, 0, 3, 0xF8C3, H, 75, 4, false},
    {62, MC_REAL, 0, 16, 0xF8C3, H, 75, 4, false},
    {63, MC_REAL, 0, 3, 0xF9EF, H, 100, 4, false},
    {64, MC_REAL, 0, 16, 0xF9EF, H, 100, 4, false},
    {65, MC_REAL, 0, 3, 0xD4EF, M, 75, 0x24, false},
    {66, MC_REAL, 0, 3, 0xD4F1, M, 75, 0x24, false},
    {67, MC_REAL, 0, 3, 0xDF7B, M, 100, 0x24, false},
    {68, MC_REAL, 0, 3, 0xDF7D, M, 100, 0x24, false},
    {69, MC_UINT, 0, 3, 0xA57E, M, 12, 0x275, false},
    {70, MC_UINT, 0, 6, 0xA57C, A, 12, 0x275, false},
    {71, MC_UINT, 0, 6, 0xA57D, A, 12, 0x275, false},
    {72, MC_UINT, 0, 6, 0x0020, A, 1, 0, false},
    userDefined(73),
    off(74),
};

// Rows 85 and 87 keep one stride for all 30 instances.
constexpr Row kVelkorn[] = {
    {76, MC_REAL, 0, 3, 0x8400, H, 2, 0x100, false},
    {77, MC_REAL, 0, 3, 0xAD00, M, 2, 0x200, false},
    {78, MC_REAL, 0, 16, 0xAD00, M, 2, 0x200, false},
    {79, MC_REAL, 0, 3, 0x8408, M, 2, 0x100, false},
    {80, MC_REAL, 0, 3, 0x8404, M, 2, 0x100, false},
    {81, MC_REAL, 0, 16, 0x8404, M, 2, 0x100, false},
    {82, MC_REAL, 0, 3, 0x8406, M, 2, 0x100, false},
    {83, MC_INT, 0, 3, 0x020F, H, 2, 0x80, false},
    {84, MC_INT, 0, 6, 0x0201, A, 2, 0x80, false},
    {85, MC_REAL, 0, 16, 0xB80C, H, 30, 0x100, false},
    {86, MC_REAL, 0, 3, 0x8200, H, 4, 8, false},
    {87, MC_REAL, 0, 3, 0x8240, H, 30, 8, false},
    {88, MC_INT, 0, 3, 0x0102, H, 4, 4, true},
    {89, MC_INT, 0, 3, 0x0103, H, 4, 4, true},
    {90, MC_INT, 0, 3, 0x0122, H, 15, 4, true},
    {91, MC_INT, 0, 3, 0x0123, H, 15, 4, true},
    {92, MC_INT, 0, 3, 0x01A0, H, 1, 0, false},
    {93, MC_INT, 0, 3, 0x01A1, H, 1, 0, false},
    {94, MC_INT, 0, 3, 0x01A2, H, 1, 0, false},
    {95, MC_INT, 0, 6, 0x2E19, A, 1, 0, false},
    {96, MC_INT, 0, 6, 0x2E1A, A, 1, 0, false},
    {97, MC_INT, 0, 3, 0x2E1B, H, 1, 0, false},
    {98, MC_INT, 0, 3, 0x2E1C, H, 1, 0, false},
    userDefined(99),
    off(100),
};

// Rows 128 and 129 read and write one register. Instance 4 of row 127 lies at 0x8738 + 3 * 0x64 =
// 0x8864.
constexpr Row kAmpryx[] = {
    {127, MC_REAL, 0, 3, 0x8738, H, 4, 0x64, false},
    {128, MC_REAL, 0, 3, 0x8A1C, H, 4, 0x28, false},
    {129, MC_REAL, 0, 16, 0x8A1C, H, 4, 0x28, false},
    {130, MC_REAL, 0, 3, 0x8214, H, 4, 0x14A, false},
    {131, MC_REAL, 0, 3, 0x8206, H, 4, 0x14A, false},
    {132, MC_REAL, 0, 3, 0x8222, H, 4, 0x14A, false},
    userDefined(133),
    off(134),
};

// The module rows of this family follow a pattern, so they are built once.
struct FenlodaxRows {
    // The size must equal the number of rows filled in below: 16 + 2 + 16 + 16 + 5 + 2 = 57. A
    // smaller array would fail to compile as a constant, and a larger one would leave zeroed rows
    // that countOf() counts.
    Row rows[57] = {};
    // The values run from 135 to 191 without a gap and in the order of filling, so a new row in
    // the middle would shift the numbers that saved items and the class tests rely on.
    constexpr FenlodaxRows() {
        u8 n = 0;
        // Module 3 gets value 138 and base 0xF260. Its 16 instances at stride 2 end at 0xF27E,
        // just before module 4 at 0xF280.
        for (u8 m = 0; m < 16; ++m)
            rows[n++] = {static_cast<u8>(135 + m), MC_REAL, 0, 3, static_cast<u16>(0xF200 + 0x20 * m), H, 16, 2, false};
        // Begins where the sixteen module blocks end, 0xF200 + 16 * 0x20 = 0xF400, and numbers its
        // 250 instances straight through.
        rows[n++] = {151, MC_REAL, 0, 3, 0xF400, H, 250, 2, false};
        rows[n++] = {152, MC_REAL, 0, 16, 0xFA00, H, 250, 2, false};
        // Here a module takes 0x100 registers, 16 instances at stride 0x10. Module 15 gets value
        // 168 and base 0x1701, with its last instance at 0x17F1.
        for (u8 m = 0; m < 16; ++m)
            rows[n++] = {
                static_cast<u8>(153 + m), MC_INT, 0, 3, static_cast<u16>(0x0801 + 0x100 * m), H, 16, 0x10, true};
        // The same layout one register higher, with values 169 to 184.
        for (u8 m = 0; m < 16; ++m)
            rows[n++] = {
                static_cast<u8>(169 + m), MC_INT, 0, 3, static_cast<u16>(0x0802 + 0x100 * m), H, 16, 0x10, true};
        // Continues right after the module blocks; instance 250 lies at 0x1801 + 249 * 0x10 =
        // 0x2791, still below the single registers from 0x27A0.
        rows[n++] = {185, MC_INT, 0, 3, 0x1801, H, 250, 0x10, true};
        rows[n++] = {186, MC_INT, 0, 3, 0x1802, H, 250, 0x10, true};
        rows[n++] = {187, MC_INT, 0, 3, 0x27A0, H, 1, 0, false};
        rows[n++] = {188, MC_INT, 0, 3, 0x27A1, H, 1, 0, false};
        rows[n++] = {189, MC_INT, 0, 3, 0x27A2, H, 1, 0, false};
        rows[n++] = userDefined(190);
        rows[n++] = off(191);
    }
};
constexpr FenlodaxRows kFenlodax;

// Takes the length from the array's type, so a row count can't drift from its table. The result is
// a u8, which limits a table to 255 rows.
template <std::size_t N>
constexpr u8 countOf(const Row (&)[N]) {
    return static_cast<u8>(N);
}

// An entry holds the name, time-out in ms, retries, largest block, lowest and highest parameter
// value, and the rows. The position is the profile's number: kIdentities refers to it, and
// profiles.cpp tests for 4, so entries can't be reordered alone. The highest value is that of the
// Off row.
constexpr Profile kProfiles[kProfileCount] = {
    {"3rd Party", 1000, 3, 124, 250, 251, kThirdParty, countOf(kThirdParty)},
    {"Tarn4", 1000, 3, 124, 40, 55, kTarn4, countOf(kTarn4)},
    {"Q8 Series", 500, 3, 124, 110, 119, kQ8, countOf(kQ8)},
    {"Q8R Series", 1000, 3, 124, 31, 39, kQ8R, countOf(kQ8R)},
    {"Q7 Series", 350, 3, 17, 12, 25, kQ7, countOf(kQ7)},
    {"Q51K", 250, 3, 124, 0, 9, kQ51K, countOf(kQ51K)},
    {"J660", 1000, 3, 124, 61, 74, kJ660, countOf(kJ660)},
    {"Q9Z0", 1000, 3, 124, 61, 74, kJ660, countOf(kJ660)},
    {"Velkorn", 250, 3, 124, 76, 100, kVelkorn, countOf(kVelkorn)},
    {"Ampryx", 250, 3, 124, 127, 134, kAmpryx, countOf(kAmpryx)},
    {"fenlodax", 500, 3, 124, 135, 191, kFenlodax.rows, countOf(kFenlodax.rows)},
};

// Codes of our own for the other models (distinct, never this family's code).
constexpr Identity kIdentities[] = {
    {0x0110, "Tarn4", 1},     {0x0120, "Q8D6", 2},
    {0x0121, "Q8D6", 2},      {0x0122, "Q8D8", 2},
    {0x0123, "Pomb Q8D6", 2}, {0x0124, "Pomb Q8D8", 2},
    {0x0130, "Q8R4", 3},      {0x0131, "Q8R8", 3},
    {0x0140, "Q7W50", 4},     {0x0141, "Q7M4", 4},
    {0x0142, "Q7M8", 4},      {0x0143, "Q7M16", 4},
    {0x0144, "Q7P4", 4},      {0x0145, "Q7P8", 4},
    {0x0146, "Q7P16", 4},     {0x0147, "Q7P8i", 4},
    {0x0148, "Q7P8i", 4},     {0x0149, "Q7R4", 4},
    {0x014A, "Q7S4", 4},      {0x0150, "Q51KE", 5},
    {0x0151, "Q51KE", 5},     {0x0152, "Q51KE", 5},
    {0x0153, "Q51KE", 5},     {0x0160, "J660B", 6},
    {0x0161, "J661V", 6},     {0x0162, "J661E", 6},
    {0x0163, "J668V", 6},     {0x0170, "K4720", 7},
    {0x0171, "K4721", 7},     {0x0172, "K4790", 7},
    {0x0173, "K4791", 7},     {0x0180, "Velkorn", 8},
    {0x0190, "Ampryx", 9},    {mbid::kTypeCode, "fenlodax", 10},
};

}  // namespace

// An index past the table gives null, which callers must check; some then fall back to profile 0.
const Profile* profile(u8 index) { return index < kProfileCount ? &kProfiles[index] : nullptr; }

// Searches one profile only: value 113 is found in profile 2, but value 40 there runs to the Off
// row and gives null.
const Row* findRow(u8 profileIndex, u8 value) {
    const Profile* p = profile(profileIndex);
    if (p == nullptr) return nullptr;
    for (u8 i = 0; i < p->rowCount; ++i) {
        if (p->rows[i].value == value) return &p->rows[i];
        // Tested after the match, so that the Off row itself can still be found.
        if (p->rows[i].value == p->off()) break;
    }
    return nullptr;
}

// The count pointer must not be null. The returned table is static and needs no freeing.
const Identity* identities(u8* count) {
    *count = static_cast<u8>(sizeof kIdentities / sizeof kIdentities[0]);
    return kIdentities;
}

}  // namespace mbprofile
