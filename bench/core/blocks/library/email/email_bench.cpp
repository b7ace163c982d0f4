// A mail Trigger costs the engine cycle one copy of the settings and one non-blocking pipe write:
// email_Effects with the mail task's read of the queued message, beside a memcpy of the 2,159
// bytes and a write and read of them through a POSIX pipe. The goal: at most 1.5 times that.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "blockgen/email.h"
#include "email/email.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "kernel/clock.h"
#include "model/instances.h"

namespace {

void PosixPipeCopy(benchmark::State& state) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::vector<u8> settings(kEmailMessageBytes, 0x41);
    std::vector<u8> message(kEmailMessageBytes);
    std::vector<u8> received(kEmailMessageBytes);
    for (auto _ : state) {
        std::memcpy(message.data(), settings.data(), message.size());
        benchmark::DoNotOptimize(::write(ends[1], message.data(), message.size()));
        benchmark::DoNotOptimize(::read(ends[0], received.data(), received.size()));
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

void EmailEffects(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Manual);
    ios::pipeDevCreate(kEmailPipe, email_MAX_INSTANCES, static_cast<int>(kEmailMessageBytes));
    u8* ram = exe_get_RAM_data(make_block_key(email_CLASS_ID, 1));
    u8* nv = exe_get_nv_data(make_block_key(email_CLASS_ID, 1));
    email_cold_start(0, ram, nv, 1);
    const int reader = ios::iosOpen(kEmailPipe, O_RDONLY | O_NONBLOCK);
    std::vector<char> received(kEmailMessageBytes);
    long got = 0;
    for (auto _ : state) {
        ram[0] = 1;  // Trigger
        email_Effects(0, ram, nv, 0, 0);
        got = ios::iosRead(reader, received.data(), received.size());
        benchmark::DoNotOptimize(got);
    }
    if (got != static_cast<long>(kEmailMessageBytes)) state.SkipWithError("no message was queued");
    ios::iosClose(reader);
    ios::pipeDevDelete(kEmailPipe);
    kernel::clockShutdown();
    state.SetLabel("vs:memcpy_posix_pipe_2159 max:1.5");
}

}  // namespace

BENCHMARK(PosixPipeCopy)->Name("memcpy_posix_pipe_2159");
BENCHMARK(EmailEffects)->Name("email_Effects");
