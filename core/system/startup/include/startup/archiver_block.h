#pragma once
#include "history/fb_archiver.h"

// Creates fb_archiver (once) beside the recording block, starts its task "AMAT" and hands its steps
// to the engine. Needs the exchanges, the queues and the recording block.
void create_archiver_block();
// The block, or null before it is created.
extern fb_archiver* g_pArchiverFB;
