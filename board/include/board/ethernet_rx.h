#pragma once
// The Ethernet controller's receive path ("motetsec" unit 0): its receive interrupt wakes the
// network receive task, which hands every received frame to the storm filter before the stack.
// On this host the stack is the host's own: a frame the filter passes goes no further.

// Connects the receive interrupt and starts the task, once. 0, or -1 when it cannot.
int sysQuillmereEthernetRxInit();
