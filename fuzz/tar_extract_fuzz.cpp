// A package's archive read by the ustar reader into a scratch folder, which is emptied again after
// every input. The input is laid over a small valid archive (a folder, a file in it, the end
// marker) by exclusive or, with any further bytes appended, so mutations start inside real headers;
// an input of even length gets the headers' checksums mended, so the fields behind them are reached.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_board.h"
#include "ios/ios.h"
#include "upgrade/tar_extract.h"
#include "upgrade/upgrade.h"

namespace {

constexpr std::size_t kBlock = 512;

void setChecksum(std::string& archive, std::size_t header) {
    char* h = archive.data() + header;
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (std::size_t k = 0; k < kBlock; ++k) sum += static_cast<unsigned char>(h[k]);
    std::snprintf(h + 148, 8, "%06o", sum);
}

std::string header(const std::string& name, char type, std::size_t size) {
    std::string h(kBlock, '\0');
    h.replace(0, name.size(), name);
    std::snprintf(h.data() + 100, 8, "%07o", type == '5' ? 0755u : 0644u);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    h[156] = type;
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    return h;
}

// The template and where its headers are.
const std::string& templateArchive() {
    static const std::string archive = [] {
        std::string a = header("dir/", '5', 0) + header("dir/file.bin", '0', 600);
        a += std::string(600, 'x') + std::string(2 * kBlock - 600, '\0') + std::string(2 * kBlock, '\0');
        return a;
    }();
    return archive;
}
constexpr std::size_t kHeaders[] = {0, kBlock};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    static const bool mounted = [] {
        std::filesystem::create_directories(b.dir / "ramdrv");
        return ios::iosMountFolder(kRamDrive, (b.dir / "ramdrv").string(), 32ull << 20) == 0;
    }();
    if (!mounted) std::abort();
    std::string archive = templateArchive();
    for (std::size_t k = 0; k < size; ++k) {
        if (k < archive.size()) {
            archive[k] = static_cast<char>(archive[k] ^ static_cast<char>(data[k]));
        } else {
            archive.push_back(static_cast<char>(data[k]));
        }
    }
    if (size % 2 == 0) {
        for (const std::size_t h : kHeaders) setChecksum(archive, h);
    }
    {
        std::ofstream out(b.dir / "usb0" / "package.tar", std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    }
    const int fd = ios::iosOpen("/usb0/package.tar", O_RDONLY);
    if (fd < 0) std::abort();
    (void)upgrading::tarExtract(fd, kUpgradeTarget);
    ios::iosClose(fd);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(b.dir / "ramdrv", ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    return 0;
}
