// The history client's reply decoders on arbitrary payloads, for every server version they know:
// items, messages and segment details must decode or fail, never read outside the payload.
#include <cstddef>
#include <cstdint>

#include "history/uhh_navigator.h"

using namespace history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const u16 version = static_cast<u16>(256 + data[0] % 8);
    UhhDataItem item;
    UhhFieldReader items(data + 1, size - 1);
    while (items.left() > 0 && resGetItem(items, version, &item)) {
    }
    UhhFieldReader m(data + 1, size - 1);
    UhhMessageItem message;
    resGetMessageItem(m, &message);
    UhhFieldReader s(data + 1, size - 1);
    UhhSegmentHeader seg;
    uhhDecodeSegOther(s, version, &seg);
    return 0;
}
