// The ping task's status word on the local console shell, as the target's shell reaches any global
// routine by name: what the Modbus master's last ping came to, which no parameter shows.
#include "ping_commands.h"

#include "ping/ping_utility.h"
#include "shell/shell.h"

void registerPingShellCommands() {
    static const shell::Command commands[] = {
        {"C_inter_ping_status", [](const shell::Args&) -> long { return C_inter_ping_status(g_pPingTask); }, true},
    };
    shell::addCommands(commands, sizeof commands / sizeof commands[0]);
}
