// An upgrade script read through the script's element tables and, when it parses, checked and run
// against a scratch folder holding one file and its digest. The XML parser carries no coverage, so
// the input is read as a sentence: each byte picks a fragment of the script's vocabulary (element
// tags, attributes, paths, versions, a namespace prefix) or, past the table, stands for itself. An
// odd first byte writes the script gzip-compressed.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_board.h"
#include "ios/ios.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kFragments[] = {
    "<upgrade>",
    "</upgrade>",
    "<u:upgrade xmlns:u=\"http://quillmere.invalid/kvn/Upgrade/1\">",
    "</u:upgrade>",
    "<copy>",
    "</copy>",
    "<copy overwrite=\"0\">",
    "<copy bootrom=\"1\">",
    "<copy optional=\"1\">",
    "<source>",
    "</source>",
    "<dest>",
    "</dest>",
    "<md5>",
    "</md5>",
    "<checkver>",
    "</checkver>",
    "<new_app>",
    "</new_app>",
    "<compatible_apps>",
    "</compatible_apps>",
    "<compatible_bootroms>",
    "</compatible_bootroms>",
    "<compatible_hw>",
    "</compatible_hw>",
    "<new_bootrom>",
    "</new_bootrom>",
    "<format>",
    "</format>",
    "<mkdir>",
    "</mkdir>",
    "<remove>",
    "</remove>",
    "<other>",
    "</other>",
    "app.bin",
    "app.md5",
    "/system/app.bin",
    "/startup/web",
    "/history/x",
    "/usb0/x",
    "../x",
    "2.43",
    "1.5",
    "100.0",
    "2.",
    ",",
    " ",
    "<![CDATA[",
    "]]>",
    "&amp;",
    "<?xml version=\"1.0\"?>",
};
constexpr std::size_t kFragmentCount = std::size(kFragments);

void ignore(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    static const bool mounted = [] {
        std::filesystem::create_directories(b.dir / "ramdrv");
        std::ofstream(b.dir / "ramdrv" / "app.bin") << "APP";
        std::ofstream(b.dir / "ramdrv" / "app.md5") << "0BDBB2C325525E986D55EF50CA66D056\n";
        return ios::iosMountFolder(kRamDrive, (b.dir / "ramdrv").string(), 32ull << 20) == 0;
    }();
    if (!mounted) std::abort();
    std::string script;
    for (std::size_t k = 1; k < size; ++k) {
        if (data[k] < kFragmentCount) {
            script += kFragments[data[k]];
        } else {
            script.push_back(static_cast<char>(data[k]));
        }
    }
    const std::filesystem::path path = b.dir / "ramdrv" / "upgrade.xml";
    if (size > 0 && (data[0] & 1) != 0) {
        gzFile gz = gzopen(path.c_str(), "wb");
        if (gz == nullptr) std::abort();
        gzwrite(gz, script.data(), static_cast<unsigned>(script.size()));
        gzclose(gz);
    } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    }
    (void)upgradeRead("/ramDrv:0/upgrade.xml", kUpgradeTarget, ignore);
    return 0;
}
