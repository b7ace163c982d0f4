#pragma once
// The kernel's boot line, "dev(unit,proc)host:file" with optional "key=value" fields after it
// ("e=10.0.0.2 tn=quillmere"): the parse that tells the network code which device it booted from.
#include <cstddef>

constexpr std::size_t BOOT_DEV_LEN = 40;
constexpr std::size_t BOOT_HOST_LEN = 20;
constexpr std::size_t BOOT_FILE_LEN = 160;

struct BOOT_PARAMS {
    char bootDev[BOOT_DEV_LEN];
    int unitNum;
    int procNum;
    char hostName[BOOT_HOST_LEN];
    char bootFile[BOOT_FILE_LEN];
};

// 0 when the whole text parses; -1 (the parameters cleared) for a missing or malformed device,
// unit or processor number, a field too long for its place, or a trailing field that is no
// "key=value".
int bootStringToStruct(const char* text, BOOT_PARAMS* params);
