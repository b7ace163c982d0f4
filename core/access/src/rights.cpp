#include "access/rights.h"

#include <atomic>

#include "access/connection.h"

namespace {
std::atomic<UserPermissionQuery> g_query{nullptr};
}

void set_user_permission_query(UserPermissionQuery query) { g_query.store(query); }

bool require_permission(u8 connection, u8 permission) {
    const u16 user = connectionGetLoggedInUser(connection, USER_SESSION);
    const UserPermissionQuery query = g_query.load();
    return user != 0 && query != nullptr && query(user, permission);
}

bool connection_write_permitted(u8 connection, u8 permission) {
    return !connectionGetWriting(connection) || require_permission(connection, permission);
}
