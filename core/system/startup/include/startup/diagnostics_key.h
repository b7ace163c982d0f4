#pragma once
// The diagnostics key on the USB stick: a library of its own, so its reader of mode.txt links
// without the rest of the start-up.
#include "base/types.h"

// 1 when /usb0/mode.txt holds a valid diagnostics key, else 0.
int diagnostics_key_present();
// The check over any file and reference digest (tests): the file's first word must be a 38
// character token "{...}" whose SHA-256 digest equals reference.
int diagnostics_key_check(const char* path, const u8 reference[32]);
