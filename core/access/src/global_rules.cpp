/*
 * Settles a global rule in two steps: rule number and write source decide first, and only a yes to
 * an alterability question goes on to the connection's rights.
 */
#include "access/global_rules.h"

#include "access/connection.h"
#include "access/rights.h"
#include "model/data_types.h"

namespace {

bool base_answer(u16 rule, u8 source) {
    switch (rule) {
        case GLOBAL_RULE_NEVER:
        case GLOBAL_RULE_NEVER_2: return false;
        case GLOBAL_RULE_COMMS_ONLY: return source == WS_COMMS;
        // Numbers not listed above, 0x8007 and unknown ones alike, get a yes here.
        default: return true;
    }
}

// A write request over a connection is let through only with the rule's right.
bool connection_may_write(u16 rule, u8 connection) {
    // A slot with no live connection reads as not writing, so it passes too.
    if (!connectionGetWriting(connection)) return true;
    if (rule == GLOBAL_RULE_LOGGED_IN) return connectionGetLoggedInUser(connection, USER_SESSION) != 0;
    return require_permission(connection, PERMISSION_FULL_CONFIGURATION);
}

}  // namespace

u8 Global_AvailAlt(u16 rule, u8 source, u8 connection, u8 alterability) {
    if (!base_answer(rule, source)) return 0;
    if (alterability != 0 && !connection_may_write(rule, connection)) return 0;
    return 1;
}

u8 Global_Effect(u16, u8) { return 1; }
