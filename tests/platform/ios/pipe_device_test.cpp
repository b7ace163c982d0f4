// Pipe devices: one message per write and per read, the queued count, and the end of the stream
// when the device is deleted, also under a waiting reader.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"

namespace {

// Drives pipe devices through the same open, read, write and ioctl calls that files use, with a
// writer and a reader descriptor on one named pipe. The first tests work from the test body alone;
// the last one needs kernel tasks, since its reader has to block while another task deletes the
// device. The clock therefore starts before each test, and the devices are dropped before it shuts
// down.
class PipeDevice : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override {
        ios::iosReset();
        kernel::clockShutdown();
    }
};

TEST_F(PipeDevice, MessagesKeepTheirBoundsAndCount) {
    // The two sizes are the number of messages and the bytes per message, here 4 and 8.
    ASSERT_EQ(ios::pipeDevCreate("/pipe/t", 4, 8), 0);
    EXPECT_EQ(ios::pipeDevCreate("/pipe/t", 4, 8), -1);
    const int w = ios::iosOpen("/pipe/t", O_WRONLY);
    const int r = ios::iosOpen("/pipe/t", O_RDONLY);
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    EXPECT_EQ(ios::iosWrite(w, "abc", 3), 3);
    EXPECT_EQ(ios::iosWrite(w, "defgh", 5), 5);
    EXPECT_EQ(ios::iosWrite(w, "123456789", 9), -1);  // over the message size
    int queued = -1;
    EXPECT_EQ(ios::iosIoctl(w, ios::FIONMSGS, reinterpret_cast<std::intptr_t>(&queued)), 0);
    // Counts messages and not their 8 bytes; the refused write left nothing behind.
    EXPECT_EQ(queued, 2);
    char buffer[16] = {};
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(ios::iosRead(r, buffer, 2), 2);  // cut to the reader's buffer
    EXPECT_EQ(std::string(buffer, 2), "de");
    ios::iosClose(w);
    ios::iosClose(r);
}

TEST_F(PipeDevice, NonBlockingDescriptorsFailInsteadOfWaiting) {
    ASSERT_EQ(ios::pipeDevCreate("/pipe/t", 2, 8), 0);
    const int w = ios::iosOpen("/pipe/t", O_WRONLY | O_NONBLOCK);
    const int r = ios::iosOpen("/pipe/t", O_RDONLY | O_NONBLOCK);
    char buffer[8];
    errno = 0;
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), -1);  // empty
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(ios::iosWrite(w, "a", 1), 1);
    EXPECT_EQ(ios::iosWrite(w, "b", 1), 1);
    errno = 0;
    EXPECT_EQ(ios::iosWrite(w, "c", 1), -1);  // full: the message is not queued
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'b');
    ios::iosClose(w);
    ios::iosClose(r);
}

TEST_F(PipeDevice, DeletingEndsTheStreamAfterQueuedMessages) {
    ASSERT_EQ(ios::pipeDevCreate("/pipe/t", 4, 8), 0);
    const int w = ios::iosOpen("/pipe/t", O_WRONLY);
    const int r = ios::iosOpen("/pipe/t", O_RDONLY);
    EXPECT_EQ(ios::iosWrite(w, "x", 1), 1);
    // Both descriptors outlive the device: the writer fails from here on, while the reader first
    // gets what was queued and then 0 on each further read.
    EXPECT_EQ(ios::pipeDevDelete("/pipe/t"), 0);
    EXPECT_FALSE(ios::iosDevExists("/pipe/t"));
    EXPECT_EQ(ios::iosWrite(w, "y", 1), -1);
    char buffer[8];
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), 1);
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), 0);
    EXPECT_EQ(ios::iosRead(r, buffer, sizeof buffer), 0);
    ios::iosClose(w);
    ios::iosClose(r);
    EXPECT_EQ(ios::pipeDevCreate("/pipe/t", 4, 8), 0);  // the name is free again
}

TEST_F(PipeDevice, DeletingUnderAWaitingReaderWakesIt) {
    ASSERT_EQ(ios::pipeDevCreate("/pipe/t", 4, 8), 0);
    const int r = ios::iosOpen("/pipe/t", O_RDONLY);
    // A value iosRead does not return, so that waiting (-2), an error (-1) and the end of the
    // stream (0) can be told apart.
    long got = -2;
    const TASK_ID reader = testsupport::spawnTask([&] {
        char buffer[8];
        got = ios::iosRead(r, buffer, sizeof buffer);
    });
    ASSERT_NE(reader, ERROR);
    // The delay lets the reader reach its blocking read; otherwise the deletion might come first
    // and no one would be woken.
    ASSERT_TRUE(testsupport::runInTask([] { taskDelay(2); }));
    EXPECT_EQ(got, -2);  // still waiting
    ASSERT_TRUE(testsupport::runInTask([] { ios::pipeDevDelete("/pipe/t"); }));
    EXPECT_EQ(got, 0);
    ios::iosClose(r);
}

}  // namespace
