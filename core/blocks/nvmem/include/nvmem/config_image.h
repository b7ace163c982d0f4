#pragma once
// The configuration image "/system/eeprom.bin.zip": a gzip file whose content is the whole EEPROM
// area, byte for byte. Callers hold the parameter-database semaphore so that the area is not
// changing while it is copied; the file is then written without holding anything.
#include "base/types.h"

inline constexpr char kConfigImagePath[] = "/system/eeprom.bin.zip";

// Writes the image atomically (a cut leaves the previous image whole). 0, or -1 when it cannot be
// written.
int write_config_file();

// Restores the EEPROM area from the image. -1 when the image is missing, damaged or not exactly
// the size of the area: the area is then left as it was.
int read_config_file();

// 0 when the image holds exactly the EEPROM area; -1 when any byte differs or it cannot be read.
int compare_config_file();
