#pragma once
// Who may stage what in the battery-backed copy. The next start loads that copy as the whole
// table, so a user who may only change their own password may leave nothing there that loads as
// more than that change.
#include "base/types.h"

// True when writing length bytes at offset into the security area leaves a copy that is either
// passed over at the next start (while the file copy holds the table) or loads, whole or through
// anyone's password change, as no more than this user's own password change. A write that would
// leave the area changes nothing and passes (the write itself reports it). Others reach it as
// may_stage_own_password (security_services.h).
namespace usersecurity {
bool own_password_staging_allowed(u16 user, u32 offset, const u8* data, u32 length);
}  // namespace usersecurity
