#pragma once
// send_email in a kernel task while the clock stands still: only the server's replies move the
// dialogue on.
#include <gtest/gtest.h>

#include "email/email.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"

namespace testsupport {

// send_email's result; 99 when its task did not start.
inline int sendEmailWithoutTime(const u8* settings, const char16be* attached = nullptr) {
    int result = 99;
    SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID task = spawnTask([&] {
        result = send_email(settings, attached, 0);
        semGive(done);
    });
    EXPECT_NE(task, ERROR);
    if (task != ERROR) EXPECT_EQ(semTake(done, WAIT_FOREVER), OK);
    semDelete(done);
    return result;
}

}  // namespace testsupport
