#pragma once
// The recording engine block of the instrument: created by the block set-up step, driven by the
// engine, asked by the recording groups for their status.
#include "history/fb_dre.h"

// Creates fb_dre (once) and hands its steps to the engine. Needs the exchanges and queues.
void create_recording_block();
// The block, or null before it is created.
extern fb_dre* g_pDreFB;
