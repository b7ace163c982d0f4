#pragma once
// A request through the handlers on the manual clock: a reply held back for later (a login's
// failed-login hold) is served again once the clock has reached its tick.
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "web/webs.h"

inline void handleToTheEnd(webs_t wp) {
    websUrlHandlerRequest(wp);
    while (wp->requeued) {
        kernel::clockAdvanceSysTicks(static_cast<u32>(wp->resumeTick - tickGet()));
        wp->reply.clear();
        wp->done = false;
        wp->flags &= ~WEBS_HEADER_DONE;
        websUrlHandlerRequest(wp);
    }
}
