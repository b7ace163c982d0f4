// The .uhh decoder on arbitrary bytes: it must stop at the end of the valid data without crashing
// or reading out of bounds, and every record it accepts must lie within the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "history/uhh_file_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    history::UhhFileDecoder decoder(std::span<const u8>(data, size));
    history::UhhRecord record;
    std::uint64_t last = 0;
    while (decoder.next(&record) == history::HistError::Ok) {
        if (decoder.validEnd() > size || decoder.validEnd() <= last) std::abort();
        last = decoder.validEnd();
    }
    return 0;
}
