// The history drive installation. The history flash file system's driver (hffsDrvInit,
// hffsDriveCreate) is not part of this build yet: until it is, nothing is installed here and the
// start-up serves /history from a folder of the state directory instead.
#include "flashvol/flash_vol.h"

void hffsInstall() {}
