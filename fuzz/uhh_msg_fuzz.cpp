// The history request protocol on arbitrary requests: a run of requests (each a 32-byte header,
// then as much payload as its length names and the input still holds, answered into a buffer of a
// size the input picks) against a small recorded history must always answer, never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/be.h"
#include "exchange/exchange.h"
#include "history/uhh_file_codec.h"
#include "history/uhh_nav_mgr.h"
#include "history/uhh_skt_server.h"
#include "ios/ios.h"

using namespace history;

namespace {

// One file of a group history: two points, forty samples with a message among them.
void writeHistory(const std::string& dir) {
    std::vector<UhhPointHeader> points(2);
    points[1].storage = {true, true, 8};
    UhhHistHeader hist;
    hist.group = 4;
    UhhSegmentHeader seg;
    seg.pointTypes = {0, 0};
    const auto block = buildHeaderBlock(hist, seg, points, false);
    UhhFileEncoder enc(UhhLayout::from(points), false, 200);
    const f64 start = 8.0 * 1704067200;
    auto values = [](int k) { return std::vector<UhhValueIn>{{k * 0.5, 0, 4}, {k * 1.0, 0, 4}, {k - 1.0, 0, 4}}; };
    enc.loadState(values(-1), std::vector<u8>(enc.layout().alarmCount(), 0));
    enc.begin({kUhhNumber, start, 8, 0, 1, 0}, block, nullptr, 8);
    const std::vector<u8> body = {0, 1, 0x40, 0, 0, 20, 0, 0, 0, 0};
    for (int k = 0; k < 40; ++k) {
        enc.sample(start + 8 * k, values(k));
        if (k == 20) enc.message(start + 8 * k, 8, body);
    }
    enc.end(start + 8 * 39 + 1, 0, false);
    const std::vector<u8> bytes = enc.take();
    std::FILE* f = std::fopen((dir + "/x_1A2B3C3004000001.uhh").c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        std::abort();
}

void setUp() {
    static const bool done = [] {
        char pattern[] = "/tmp/uhh_msg_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr || ios::iosMountFolder("/history", pattern, 0) != 0) std::abort();
        initialise_x();
        writeHistory(pattern);
        return true;
    }();
    (void)done;
}

u32 send(std::vector<u8> req, u32 size) {
    std::vector<u8> res(size);
    uhhMsg(req.data(), res.data(), size);
    return size > 7 ? load_be<u32>(&res[4]) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    std::vector<u8> head(32, 0);
    head[9] = 17;
    send(head, 16);
    head[8] = 1;
    head[9] = 16;
    const u32 handle = send(head, 16);
    for (std::size_t pos = 0; pos + 33 <= size;) {
        std::vector<u8> req(data + pos, data + pos + 32);
        const u32 room = static_cast<u32>(data[pos + 32]) * 64;
        pos += 33;
        u32 length = uhhLoadU24(req.data());
        if (length > size - pos) length = static_cast<u32>(size - pos);
        uhhStoreU24(req.data(), length);
        req.insert(req.end(), data + pos, data + pos + length);
        pos += length;
        // Most requests go to the live navigator, the rest where their bytes say.
        if ((req[8] & 0x80) == 0) {
            req[3] = UHH_COM_NATIVE;
            req[8] = UHH_TARGET_NAV;
            store_be<u32>(&req[10], handle);
        }
        send(req, room);
    }
    uhhReset();
    return 0;
}
