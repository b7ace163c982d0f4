#pragma once
// Rights of writes that arrive over a connection.
//
// The user table answers whether a user holds a permission (UserTableHooks::has_permission); until
// it is handed in nobody holds any, so writes over a connection that need a right are refused rather
// than let through.
#include "base/types.h"

constexpr u8 PERMISSION_FULL_CONFIGURATION = 8;

// True when the connection's logged-in session user holds the permission. False for no user,
// slot 6, a missing slot, CONN_INTERNAL, or when no user table answers.
bool require_permission(u8 connection, u8 permission);

// The check every rule applies once its own answer is yes: a connection executing a write
// request needs the permission; anything else (reads, writes from inside the instrument) passes.
bool connection_write_permitted(u8 connection, u8 permission);
