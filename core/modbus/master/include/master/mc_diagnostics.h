#pragma once
// The master's shell diagnostics: per-device traces of every request and reply, a function
// filter, a trace port, merging switches and the connection list. devNo is a 0-based device
// number, -1 for every device.
void mcd_init();
void mcd_help();
void mcd_verboseDevice(int devNo, int on);
void mcd_verboseUnregistered(int on);
void mcd_verboseFunction(int function);
void mcd_verboseLists(int devNo);
void mcd_mergeEnable(int devNo, int on);
// Waits at most 60 s for one client on the TCP port (from the network console: only that console's
// peer) and makes it the trace stream of the device(s); without a listening port, the console.
void mcd_verbosePort(int devNo, int port);
void mcd_printSockets();

namespace master {
// Adds the commands above to the shell's table.
void registerShellCommands();
}  // namespace master
