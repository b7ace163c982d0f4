#pragma once
// The security text: the user table as lines ("SECURITY,2,1,<revision>,1,<header value>", one
// "[1,n]" section per user, "[2]" and the management settings), exchanged with the PC tool and
// stored in the two copies. Password fields are scrambled with the user number as key.
#include <string>
#include <string_view>

#include "usertable/user_table.h"

constexpr std::size_t SECURITY_LINE_MAX = 99;  // characters of one line, the line feed excluded

// The whole text of the table with the current security revision (no terminating NUL).
std::string writeSecurityStream(const UserSecurityTable& table);

// Parses a whole text (up to its end or its first NUL). 0 on success, 1 when invalid. With a table
// the records and settings are loaded (changes audited when audit is set) and, on success, the
// security revision becomes the header's; without a table the text is only checked and nothing
// anywhere changes. A failed parse may leave the table half loaded: callers check first.
int parseSecurityStream(UserSecurityTable* table, std::string_view text, bool audit);

// As parseSecurityStream with a table, but without audit records and leaving the security revision
// alone: what a start-up would load from the text, for comparing it with the table in use.
int loadSecurityStream(UserSecurityTable& table, std::string_view text);

// One user's password change: only that user's password, password-changed time and Force
// Password Change are taken. 0 or 1; on success with any audited change the revision is raised.
int parseSecurityUserRecord(UserSecurityTable* table, std::string_view text, bool audit, u16 user);

// The password changes the one-user parse would take for every user except this one, loaded into
// the table (no audit, the revision left alone). 0, or 1 when the one-user parse cannot read the text.
int parseSecurityOtherPasswords(UserSecurityTable& table, std::string_view text, u16 user);
