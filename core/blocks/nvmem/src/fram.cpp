#include "nvmem/fram.h"

#include <cstdio>

#include "nv_window.h"

SEM_ID fram_power_fail_sem = nullptr;

namespace {

u8 fram_read_buf[kFramReadBufferSize];

u32 copyBase(u8 copy) { return copy == FRAM_PRIMARY ? kFramPrimaryOffset : kFramSecondaryOffset; }

// Marks an FRAM access in progress for the power-fail task: the semaphore is full only while no
// access is in progress, however many tasks use FRAM at once. The first access of a run takes it;
// it waits only when the power-fail task holds it, which it keeps for good, so no access starts
// after a power failure.
class FramAccess {
public:
    FramAccess() {
        taskLock();
        // Counted only once it holds the semaphore, so that every access arriving while one waits
        // waits too.
        if (inProgress_ == 0 && fram_power_fail_sem != nullptr) semTake(fram_power_fail_sem, WAIT_FOREVER);
        ++inProgress_;
        taskUnlock();
    }
    ~FramAccess() {
        taskLock();
        if (--inProgress_ == 0 && fram_power_fail_sem != nullptr) semGive(fram_power_fail_sem);
        taskUnlock();
    }
    FramAccess(const FramAccess&) = delete;
    FramAccess& operator=(const FramAccess&) = delete;

private:
    static inline unsigned inProgress_ = 0;  // guarded by taskLock
};

bool rangeOk(u8 copy, u32 offset, u32 length) {
    return nv_range_ok(offset, length, kFramSize) && nv_window::covers(copyBase(copy) + offset, length);
}

}  // namespace

// Full from the start: created empty, the power-fail task would wait for the next access even when
// none was in progress.
void fram_initialise() { fram_power_fail_sem = semBCreate(SEM_Q_FIFO, SEM_FULL); }

const u8* fram_n_byte_read(u8 copy, u32 offset, u32 length) {
    if (!rangeOk(copy, offset, length) || length > kFramReadBufferSize) {
        std::printf("FRAM READ MAX SIZE EXCEEDED\n");
        return nullptr;
    }
    FramAccess access;
    nv_window::read(copyBase(copy) + offset, fram_read_buf, length);
    return fram_read_buf;
}

int fram_n_byte_write_to(u8 copy, u32 offset, const void* source, u32 length) {
    if (!rangeOk(copy, offset, length) || (source == nullptr && length > 0)) {
        std::printf("EEPROM WRITE MAX SIZE EXCEEDED\n");
        return 1;
    }
    FramAccess access;
    const u32 written = nv_window::writeVerified(copyBase(copy) + offset, static_cast<const u8*>(source), length);
    return written == length ? 0 : 1;
}

int fram_n_byte_write(u32 offset, const void* source, u32 length) {
    const int primary = fram_n_byte_write_to(FRAM_PRIMARY, offset, source, length);
    if (primary != 0) return primary;
    return fram_n_byte_write_to(FRAM_SECONDARY, offset, source, length);
}

int fram_n_byte_write_nowait(u32 offset, const void* source, u32 length) {
    return fram_n_byte_write(offset, source, length);
}
