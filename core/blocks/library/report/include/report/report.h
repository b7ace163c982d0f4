#pragma once
// The report block: on a Trigger, up to ten fields are composed and each goes to the groups'
// message logs, to the printer's job pipe, or both. The printer task (printer_driver.h) prints them.
#include "base/types.h"

// Max Messages := the custom message count; spawns the printer task on the first call.
void report_start_printer_task(u8* ram, u8* nv);
// Builds and sends every field of one report of the instance.
void sendReport(u8* ram, u8* nv, u8 instance);
// Queues one print job (8-bit text, terminator, style byte) for the printer; a refused job is
// announced as "Printer Error" (no pipe) or "Printer Queue Full" in every group.
void writeToPrinterQueue(const u8* job, u8 instance);
