/*
 * Resolves a connection to its logged-in user and asks the user table for the permission; user 0
 * is refused without asking.
 */
#include "access/rights.h"

#include "access/connection.h"
#include "access/security_services.h"

bool require_permission(u8 connection, u8 permission) {
    const u16 user = connectionGetLoggedInUser(connection, USER_SESSION);
    return user != 0 && security_ports::user_has_permission(user, permission);
}

bool connection_write_permitted(u8 connection, u8 permission) {
    return !connectionGetWriting(connection) || require_permission(connection, permission);
}
