#pragma once
// Rights of writes that arrive over a connection.
//
// The user-security subsystem answers whether a user holds a permission; until it is installed
// (set_user_permission_query) nobody holds any, so writes over a connection that need a right are
// refused rather than let through.
#include "base/types.h"

constexpr u8 PERMISSION_FULL_CONFIGURATION = 8;

// True when the user (non-zero id) holds the permission (1..17).
using UserPermissionQuery = bool (*)(u16 user, u8 permission);
void set_user_permission_query(UserPermissionQuery query);

// True when the connection's logged-in session user holds the permission. False for no user,
// slot 6, a missing slot, CONN_INTERNAL, or when no permission query is installed.
bool require_permission(u8 connection, u8 permission);

// The check every rule applies once its own answer is yes: a connection executing a write
// request needs the permission; anything else (reads, writes from inside the instrument) passes.
bool connection_write_permitted(u8 connection, u8 permission);
