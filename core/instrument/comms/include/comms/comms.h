#pragma once
// The serial port's settings (block qv_comms, one instance). The serial task reads them only
// through these accessors and re-opens the port when the block asks it to.
#include "base/types.h"

enum CommsProtocol : u8 { COMMS_MODBUS_SLAVE = 0, COMMS_MODBUS_MASTER = 1, COMMS_ASCII_INPUT = 2 };
constexpr u8 COMMS_MESSAGE_GROUPS = 30;

// The serial task's re-initialisation (re-read the settings, re-open the port), installed by
// the serial task at start-up. Default: nothing.
using SerialReinitialiseFn = void (*)();
void comms_set_serial_reinitialise(SerialReinitialiseFn fn);
void exe_initialiseSerial();

// The non-volatile record of instance 0 (null before the block data exist).
u8* qv_commsGetNonVolConfigData();
void qv_comms_Initialise();

u8 commsGetProtocol();
u8 commsGetBaud();  // 1 "600" .. 6 "38400"
u8 commsGetParity();
u8 commsGetStopBits();
u8 commsGetDataBits();  // 0 seven, 1 eight
u8 commsGetFirstStartChar();
u8 commsGetSecondStartChar();
u8 commsGetFirstEndChar();
u8 commsGetSecondEndChar();
i16 commsGetTimeout();
// The "Group" bit of group index 0..29 (ASCII input messages go to that group); 0 for any other
// index.
u8 commsGetMessageGroup(u8 group);
