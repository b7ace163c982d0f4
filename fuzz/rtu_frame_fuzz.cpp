// The serial line's input: a received RTU frame as the RTU slave serves it (its check, the
// Modbus/TCP request made of it, the instrument's own slave answering that request on its register
// map, and the RTU answer made of the reply, which must be a whole frame), the same bytes as a
// serial slave's answer to a gateway request, and through the ASCII framer under settings taken
// from the first bytes.
#include <cstddef>
#include <cstdint>

#include "mbserial/ascii_input.h"
#include "mbserial/rtu_frame.h"
#include "slave_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MB_DataCache& cache = fuzzslave::cache();
    if (size < 5) return 0;
    u8 frame[RTU_FRAME_MAX] = {};
    const std::size_t kept = size < sizeof frame ? size : sizeof frame;
    for (std::size_t i = 0; i < kept; ++i) frame[i] = data[i];
    u8 tcp[MB_REQUEST_ROOM];
    u8 reply[MB_REPLY_ROOM];
    u8 rtuOut[RTU_FRAME_MAX];
    if (rtu::check(frame, size, data[0]) == RTU_FOR_US) {
        const std::size_t n = rtu::to_tcp_request(frame, size, RTU_ANY_SLAVE, tcp);
        SlaveContext ctx;
        ctx.regs.cache = &cache;
        ctx.regs.connection = fuzzslave::kOccupied;
        const std::size_t replied = processTransaction(ctx, tcp, n, reply);
        const std::size_t answer = rtu::from_tcp_reply(reply, replied, frame[0], rtuOut);
        if (answer != 0 && !rtu::whole_frame(rtuOut, answer)) __builtin_trap();
    }
    // A gateway request of the master's size, answered by these bytes.
    const u8 request[MB_REQUEST_ROOM] = {0, 1, 0, 0, 0, 6, data[0], data[1], 0, 0, 0, 1};
    (void)rtu::gateway_request(request, rtuOut);
    (void)rtu::gateway_reply(request, frame, size, reply);

    const AsciiSettings settings{data[0], data[1], data[2], data[3], data[4] % 8u};
    AsciiFramer framer;
    for (std::size_t i = 5; i < size; ++i) {
        framer.characterSeen();
        if (framer.feed(data[i], settings, static_cast<f64>(i))) (void)framer.text();
        (void)framer.idle(settings);
    }
    return 0;
}
