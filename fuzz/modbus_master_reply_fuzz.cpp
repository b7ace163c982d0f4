// A slave's reply to one of the master's requests: the framing, the checks against the request,
// and the decoding of whatever a check lets through.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/clock.h"
#include "master/mc_data.h"
#include "master/mc_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const bool started = [] {
        kernel::clockStart(kernel::ClockMode::Manual);
        return true;
    }();
    (void)started;
    // The first byte picks the request's function and type, the second its register count's type.
    const auto function = static_cast<ENUM_MCFunctionCodes>(1 + data[0] % 16);
    const auto type = static_cast<ENUM_MCDataTypes>(data[1] % 12);
    mc_dataReadDouble read(function, 100, type, static_cast<ENUM_MCScalingTypes>(data[0] % 3), 0.0, 10.0, 1, 3);
    const std::vector<u8>& request = read.request();
    const u8* reply = data + 2;
    const std::size_t length = size - 2;
    if (length >= mc_reply::kHeaderBytes) {
        const int body = mc_reply::bodyLength(reply, read.replyLength());
        if (body >= 0 && mc_reply::kHeaderBytes + static_cast<std::size_t>(body) <= length) {
            const std::size_t frame = mc_reply::kHeaderBytes + static_cast<std::size_t>(body);
            if (mc_reply::check(request.data(), request.size(), reply, frame) == MC_SUCCESS) {
                std::vector<u8> padded(reply, reply + frame);
                padded.resize(frame + 4, 0);
                (void)read.decode(padded.data() + 9);
            }
        }
    }
    (void)mc_reply::check(request.data(), request.size(), reply, length);
    return 0;
}
