// memories.journal and its tail as found in a state directory: any bytes, replayed into memories of
// their own. The first two bytes give the journal's length, the rest after it is the tail.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/be.h"
#include "memory_journal_format.h"

namespace {

std::vector<std::uint8_t> g_sram(64u << 10);
std::vector<std::uint8_t> g_nor(1u << 20);

hw::journal::Source source(const std::uint8_t* bytes, std::size_t size) {
    return {size, [bytes, size](std::uint64_t offset, std::uint8_t* out, std::uint32_t length) {
                if (offset > size || length > size - offset) __builtin_trap();  // the replay's own checks failed
                std::memcpy(out, bytes + offset, length);
                return true;
            }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t journal = std::min<std::size_t>(load_be<std::uint16_t>(data), size - 2);
    const std::uint8_t* tail = data + 2 + journal;
    const hw::journal::Limits limits{
        static_cast<std::uint32_t>(g_sram.size()), static_cast<std::uint32_t>(g_nor.size()), {}};
    static_cast<void>(hw::journal::replay(
        source(data + 2, journal), source(tail, size - 2 - journal), limits, [](const hw::journal::Entry& e, bool) {
            std::vector<std::uint8_t>& memory = e.device == hw::journal::kSram ? g_sram : g_nor;
            if (e.offset >= memory.size() || e.length > memory.size() - e.offset) __builtin_trap();  // not dropped
            if (e.fill) {
                std::memset(memory.data() + e.offset, e.value, e.length);
            } else {
                std::memcpy(memory.data() + e.offset, e.bytes, e.length);
            }
        }));
    return 0;
}
