// Revision hand-over to the instrument block and the deferred clock set.
#include "nvol/nvol_hooks.h"
#include "nvol_context.h"

// A hook that is not installed counts as a no. Ignored security parameters answer true as well, so
// apply_revision_rules in write_record.cpp leaves the configuration revision alone for them.
bool nvol_security_parameter(const u8* address) {
    const NvolHooks& h = nvol::hooks();
    return (h.instrument_security_parameter != nullptr && h.instrument_security_parameter(address)) ||
           (h.instrument_ignored_security_parameter != nullptr && h.instrument_ignored_security_parameter(address)) ||
           (h.network_security_parameter != nullptr && h.network_security_parameter(address));
}

void nvol_set_configuration_revision() {
    const NvolHooks& h = nvol::hooks();
    ParamDbLock lock;
    const u32 revision = nvol::context().record.config_revision;
    const u32 block = h.instrument_get_config_revision != nullptr ? h.instrument_get_config_revision() : 0;
    // The block's copy is read before it is overwritten below, since afterwards the two would
    // always look equal. Without a getter the copy counts as 0, so any nonzero revision raises the
    // flag.
    if (block != revision) g_instrument_msg_flags.fetch_or(NVOL_MSG_CONFIG_REVISION);
    if (h.instrument_set_config_revision != nullptr) h.instrument_set_config_revision(revision);
}

void nvol_set_security_revision() {
    const NvolHooks& h = nvol::hooks();
    ParamDbLock lock;
    const u32 revision = nvol::context().record.security_revision;
    const u32 block = h.instrument_get_security_revision != nullptr ? h.instrument_get_security_revision() : 0;
    if (block != revision) g_instrument_msg_flags.fetch_or(NVOL_MSG_SECURITY_REVISION);
    if (h.instrument_set_security_revision != nullptr) h.instrument_set_security_revision(revision);
}

void nvol_set_rtc_write_pending() {
    u8 idle = 0;
    // Only 0 changes to 1, so a request already waiting is left as it is.
    nvol::context().rtc_write_req.compare_exchange_strong(idle, 1);
    nvol::note_change();
}

void nvol_rtc_write_pending() {
    std::atomic<u8>& req = nvol::context().rtc_write_req;
    if (req.load() != 1) return;
    const NvolHooks& h = nvol::hooks();
    if (h.instrument_get_epoch_seconds != nullptr && h.set_system_time != nullptr) {
        h.set_system_time(h.instrument_get_epoch_seconds());
    }
    // Cleared after the clock is set, so nvol_is_rtc_write_complete turns true only then. It is
    // also cleared when a hook is absent, which keeps the request from staying pending.
    req.store(0);
}

bool nvol_is_rtc_write_complete() { return nvol::context().rtc_write_req.load() == 0; }
