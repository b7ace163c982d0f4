#pragma once
// The directory settings as the network block keeps them: "AD Server", "AD Security" and
// "DNS Enable". Start-up hands them to user security as its directory settings; they are read afresh for
// every directory login, so a change made through the parameter database applies to the next one.
#include "usertable/security_environment.h"

// base with server, security and DNS enable taken from the network block's record (the trust and
// time-out stay as given). No record: base with an empty server (directory users are refused).
DirectorySettings directory_settings_from_network(const DirectorySettings& base);
