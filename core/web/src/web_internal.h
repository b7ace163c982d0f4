#pragma once
// What the web's own files share.
#include <cstdint>

#include "base/types.h"
#include "qv_web/qv_web.h"

namespace qv_web {

// The web block's "Security" is on: plain HTTP is redirected or refused.
bool https_only();
// The same as the security handler asks it (through its hooks, which tests set).
bool session_https_only();
// The block's records, known once the block has started the task.
void set_block_records(u8* ram, u8* nv);
const WebServiceHooks& hooks();
u8 group_recording_status(u8 group);
// Writes the factory pages that /startup lacks.
void install_factory_pages();
// Entry of task WEB.
void goahead_main(std::intptr_t);

}  // namespace qv_web
