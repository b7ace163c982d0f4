#pragma once
// The ping task's entries the local console shell calls by name.
void registerPingShellCommands();
