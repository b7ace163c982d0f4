// A scrambled password as the configuration tool (or anybody on the network) may write it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrambler/scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char16be> text(size / 2);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<u16>(data[2 * i] << 8 | data[2 * i + 1]);
    SimpleEncryptionDecrypt(text);
    return 0;
}
