// The user linearisation block: each instance's points become the table of "User <n>" of the
// analogue inputs, but only while both columns rise strictly. A refused table is kept as written
// and the inputs go on with the last good one.
#include "userlin/userlin.h"

#include <cstdio>

#include "access/rights.h"
#include "blockgen/UserLin.h"
#include "io_lin/lin_tables.h"
#include "model/instances.h"
#include "nvol/nvol.h"

namespace {

constexpr u8 kMinPoints = 2;
constexpr u8 kMaxPoints = 32;
LinTable* const kTables[] = {&type_user_lin1, &type_user_lin2, &type_user_lin3, &type_user_lin4};
static_assert(std::size(kTables) == UserLin_MAX_INSTANCES);

}  // namespace

u8 UserLin_copy_table(u8 instance, const u8* nv) {
    if (instance >= std::size(kTables) || nv == nullptr) return 1;
    const auto* n = reinterpret_cast<const UserLin_nv_t*>(nv);
    LinTable& table = *kTables[instance];
    const u8 count = n->count;
    if (count < kMinPoints || count > kMaxPoints) {
        table.invalid = 1;
        return 1;
    }
    f32 x[kMaxPoints];
    f32 y[kMaxPoints];
    for (u8 k = 0; k < count; ++k) {
        x[k] = n->point[2 * k];
        y[k] = n->point[2 * k + 1];
    }
    return ioUserLinFill(table, x, y, count) ? 0 : 1;
}

void UserLin_execute(u8 mode, u8* ram, u8* nv, u8*, u8 instance) {
    ram[0] = instance;
    if ((mode & FBLOCK_MODE_CONFIG) != 0) UserLin_copy_table(instance, nv);
}

void UserLin_cold_start(u8, u8* ram, u8* nv, u8 instance) {
    auto* n = reinterpret_cast<UserLin_nv_t*>(nv);
    ram[0] = instance;
    nvol_write_uint8_m(kMinPoints, &n->count, 0);
    for (u8 k = 0; k < 2 * kMaxPoints; ++k) nvol_write_float32_m(reinterpret_cast<u8*>(&n->point[k]), 0, 0.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->point[2]), 0, 1.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->point[3]), 0, 1.0);
}

// Rule k (1..32) shows the k-th point while the table has that many.
u8 UserLin_AvailAlt(u16 rule, u8*, u8* nv, u8, u8 connection) {
    if (rule != 0 && rule > reinterpret_cast<const UserLin_nv_t*>(nv)->count) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 UserLin_Effects(u16, u8* ram, u8* nv, u8, u8) {
    if (UserLin_copy_table(ram[0], nv) != 0) std::printf("USER LIN TABLE NOT MONOTONIC\n\r");
    return 1;
}
