#pragma once
// A user logged in on a connection of a freshly opened connection table, holding the one permission
// the test grants: the right checks of the blocks' rules over a writing connection. Closes the table
// again when it goes.
#include <gtest/gtest.h>

#include "access/connection.h"
#include "access/security_services.h"

namespace testsupport {

class GrantedUser {
public:
    static constexpr u8 kConn = 7;
    static constexpr u16 kUser = 5;

    GrantedUser() {
        connectionTableOpen();
        EXPECT_TRUE(connectionSlotOccupy(kConn));
        connectionSetUser(kConn, 0, kUser);
        connectionSetUserLoggedIn(kConn, 0);
        granted_ = 0;
        security_ports::set_user_table(&kTable);
    }
    ~GrantedUser() {
        connectionSetWriting(kConn, false);
        security_ports::set_user_table(nullptr);
        connectionSlotRelease(kConn);
        connectionTableClose();
    }
    GrantedUser(const GrantedUser&) = delete;
    GrantedUser& operator=(const GrantedUser&) = delete;

    // The user's only permission from here (0 after the start).
    void grant(u8 permission) { granted_ = permission; }

private:
    static inline u8 granted_ = 0;
    static constexpr UserTableHooks kTable{
        .has_permission = [](void*, u16 user, u8 permission) { return user == kUser && permission == granted_; }};
};

}  // namespace testsupport
