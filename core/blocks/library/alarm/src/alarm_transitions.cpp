// The four transitions of a channel alarm and its restore after a restart or a suspension.
#include "alarm_internal.h"
#include "nvol/nvol.h"

namespace alarm_engine {

namespace {

// The two bytes are kept as opposites, so change them together through here.
void set_active(ALM_RAM_DATA_T& ram, bool active) {
    ram.active = active ? 1 : 0;
    ram.inactive = active ? 0 : 1;
}

// An alarm that Block clears: Status Off, blocked until its condition has been absent once.
void clear_and_block(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram) {
    write_status(nv, ALM_STATUS_OFF);
    // Both callers have checked that Block is On, so this value is not zero.
    ram.blocked = nv.block;
    set_active(ram, false);
}

}  // namespace

void write_status(ALM_NV_DATA_T& nv, u8 status, u8 writeFlag) {
    // An unchanged Status costs no storage write, so the transitions can be called repeatedly
    // while a condition lasts.
    if (nv.status != status) nvol_write_uint8_m(status, &nv.status, writeFlag);
}

void assert_alarm_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram) {
    if (ram.active == 0) {
        set_active(ram, true);
        write_status(nv, nv.latch == ALM_LATCH_TRIGGER ? ALM_STATUS_ACTIVE : ALM_STATUS_ACTIVE_NACK);
    } else if ((nv.status & 1) == 0) {
        // The condition came back while the alarm was still waiting for acknowledgement. Setting
        // bit 0 alone keeps the waiting state, where a fresh Status would lose it.
        write_status(nv, static_cast<u8>(nv.status | 1));
    }
}

void remove_alarm_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram) {
    ram.dwell_elapsed = 0;
    if (nv.latch == ALM_LATCH_NONE || nv.latch == ALM_LATCH_TRIGGER) {
        set_active(ram, false);
        // Dropping the request keeps it from acknowledging a later alarm.
        ram.ack_request = 0;
        write_status(nv, ALM_STATUS_OFF);
        return;
    }
    switch (nv.status) {
        case ALM_STATUS_ACTIVE:
            set_active(ram, false);
            write_status(nv, ALM_STATUS_OFF);
            break;
        // Active stays set in RAM, so a returning condition continues this alarm instead of
        // raising a new one.
        case ALM_STATUS_ACTIVE_NACK: write_status(nv, ALM_STATUS_SAFE_NACK); break;
        case ALM_STATUS_SAFE_NACK:
            // A request is honoured here only once Status is already safe and unacknowledged; the
            // call that moves it there does not look at the request.
            if (ram.ack_request != 0) {
                ram.ack_request = 0;
                set_active(ram, false);
                write_status(nv, ALM_STATUS_OFF);
                ram.acknowledgement = 1;
            }
            break;
        default: break;
    }
}

// Manual and Trigger alarms ignore acknowledgement while their condition is present.
void acknowledge_alarm_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram) {
    // The request is consumed before the latch test, so one made too early on a Manual alarm is
    // not saved up for when its condition goes.
    ram.ack_request = 0;
    if (nv.latch != ALM_LATCH_NONE && nv.latch != ALM_LATCH_AUTO) return;
    // Bit 1 stands for the missing acknowledgement: clearing it turns 3 into 1 and 2 into 0.
    write_status(nv, static_cast<u8>(nv.status & ~2u));
    ram.acknowledgement = 1;
}

void alm_restore_condition(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, bool force) {
    const bool blockOn = nv.block != 0;
    if (force) {
        if (blockOn) clear_and_block(nv, ram);
        return;
    }
    switch (nv.status) {
        case ALM_STATUS_OFF:
            ram.blocked = nv.block;
            set_active(ram, false);
            break;
        case ALM_STATUS_ACTIVE:
            if (blockOn) {
                clear_and_block(nv, ram);
            } else {
                set_active(ram, true);
            }
            break;
        default:
            // An alarm that needs no acknowledgement to clear does not outlive Block.
            if (blockOn && (nv.latch == ALM_LATCH_NONE || nv.latch == ALM_LATCH_TRIGGER)) {
                clear_and_block(nv, ram);
            } else {
                set_active(ram, true);
            }
            break;
    }
    // Taken from Status after the switch, because a branch above may have cleared it.
    ram.n_acknowledged = nv.status == ALM_STATUS_SAFE_NACK || nv.status == ALM_STATUS_ACTIVE_NACK ? 1 : 0;
}

}  // namespace alarm_engine
