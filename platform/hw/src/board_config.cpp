#include "hw/board_config.h"

#include <toml++/toml.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace hw {
namespace {

std::string defaultText(const std::array<std::uint8_t, 6>& mac) {
    std::ostringstream out;
    out << "# Simulated board of this instrument. Edit while it is stopped.\n"
           "[memory]\n"
           "sram_size = 4194304      # 2097152 or 4194304\n"
           "nor_size = 134217728     # 33554432, 67108864 or 134217728\n"
           "\n[cpu]\n"
           "spmf = 5                 # with core_pll 4: 165 MHz bus\n"
           "core_pll = 4\n"
           "\n[identity]\n"
           "board_version = 0\n"
           "mac = \""
        << formatMac(mac)
        << "\"\n"
           "blank_mac = false        # true leaves the boot flash without a MAC address\n"
           "bootrom_version = \"1.00\"\n"
           "address_switch = 255\n"
           "\n[power]\n"
           "battery_good = true\n"
           "rtc_battery_removed = false\n"
           "psu1_failed = false\n"
           "psu2_failed = false\n"
           "\n[redundancy]\n"
           "partner_lines = 0        # partner word: bit 1 primary, 7 io, 8 failed, 9 init ok, 10 csp\n"
           "a_csp = false\n"
           "\n[usb]\n"
           "stick_present = true\n"
           "overcurrent = false\n"
           "\n[watchdog]\n"
           "policy = \"reset\"         # or \"log\" while debugging\n"
           "fpga_timeout_ms = 1000     # a host process can be descheduled for a while\n"
           "\n[ports]\n"
           "# modbus = 1502\n";
    return out.str();
}

bool parseMac(const std::string& text, std::array<std::uint8_t, 6>* mac) {
    unsigned b[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) (*mac)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// The TOML library trips over some malformed input (NUL bytes, characters near U+FEFF, a bare
// "[" line) instead of reporting it. Every line of this file is a comment, a [section] or a
// key = integer/boolean/"text" pair in plain ASCII, so anything else is refused before it parses.
bool plainBoardText(const std::string& text, std::string* error) {
    static const std::regex line(
        R"(\s*(\[\s*[A-Za-z0-9_-]+\s*\]|[A-Za-z0-9_-]+\s*=\s*("[^"\\]*"|[+-]?[0-9_]+|0x[0-9A-Fa-f_]+|true|false))?\s*(#.*)?)");
    std::istringstream in(text);
    std::string l;
    for (int number = 1; std::getline(in, l); ++number) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        const bool printable = std::all_of(l.begin(), l.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c == '\t' || (c >= 0x20 && c < 0x7F);
        });
        if (!printable || !std::regex_match(l, line)) {
            *error = "board.toml: line " + std::to_string(number) + " is not understood";
            return false;
        }
    }
    return true;
}

template <typename T>
bool readInt(const toml::table& t, const char* section, const char* key, std::int64_t lo, std::int64_t hi, T* out,
             std::string* error) {
    const toml::node_view<const toml::node> node = t[section][key];
    if (!node) return true;
    const std::optional<std::int64_t> v = node.is_integer() ? node.value<std::int64_t>() : std::nullopt;
    if (!v || *v < lo || *v > hi) {
        *error = std::string("board.toml: ") + section + "." + key + " must be an integer in " + std::to_string(lo) +
                 ".." + std::to_string(hi);
        return false;
    }
    *out = static_cast<T>(*v);
    return true;
}

bool readBool(const toml::table& t, const char* section, const char* key, bool* out, std::string* error) {
    const toml::node_view<const toml::node> node = t[section][key];
    if (!node) return true;
    const std::optional<bool> v = node.is_boolean() ? node.value<bool>() : std::nullopt;
    if (!v) {
        *error = std::string("board.toml: ") + section + "." + key + " must be true or false";
        return false;
    }
    *out = *v;
    return true;
}

}  // namespace

std::string formatMac(const std::array<std::uint8_t, 6>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::array<std::uint8_t, 6> randomLocalMac() {
    std::random_device rd;
    std::array<std::uint8_t, 6> mac{};
    for (std::uint8_t& b : mac) b = static_cast<std::uint8_t>(rd());
    mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFC) | 0x02);  // unicast, locally administered
    if (mac[1] == 0 && mac[2] == 0 && mac[3] == 0) mac[3] = 1;   // never mistaken for a blank MAC
    return mac;
}

std::optional<BoardConfig> parseBoardConfig(const std::string& text, std::string* error) {
    if (!plainBoardText(text, error)) return std::nullopt;
    toml::table t;
    try {
        t = toml::parse(text);
    } catch (const toml::parse_error& e) {
        *error = std::string("board.toml: ") + std::string(e.description());
        return std::nullopt;
    }
    BoardConfig c;
    bool ok = readInt(t, "memory", "sram_size", 0, 1 << 30, &c.sramSize, error) &&
              readInt(t, "memory", "nor_size", 0, 1 << 30, &c.norSize, error) &&
              readInt(t, "cpu", "spmf", 0, 15, &c.spmf, error) &&
              readInt(t, "cpu", "core_pll", 0, 127, &c.corePll, error) &&
              readInt(t, "identity", "board_version", 0, 15, &c.boardVersion, error) &&
              readInt(t, "identity", "address_switch", 0, 255, &c.addressSwitch, error) &&
              readBool(t, "identity", "blank_mac", &c.blankMac, error) &&
              readBool(t, "power", "battery_good", &c.batteryGood, error) &&
              readBool(t, "power", "rtc_battery_removed", &c.rtcBatteryRemoved, error) &&
              readBool(t, "power", "psu1_failed", &c.psu1Failed, error) &&
              readBool(t, "power", "psu2_failed", &c.psu2Failed, error) &&
              readInt(t, "redundancy", "partner_lines", 0, 0xFFFF, &c.partnerLines, error) &&
              readBool(t, "redundancy", "a_csp", &c.aCsp, error) &&
              readBool(t, "usb", "stick_present", &c.usbStickPresent, error) &&
              readBool(t, "usb", "overcurrent", &c.usbOvercurrent, error) &&
              readInt(t, "watchdog", "fpga_timeout_ms", 1, 60000, &c.fpgaWatchdogTimeoutMs, error);
    if (!ok) return std::nullopt;
    if (c.sramSize != (2u << 20) && c.sramSize != (4u << 20)) {
        *error = "board.toml: memory.sram_size must be 2097152 or 4194304";
        return std::nullopt;
    }
    if (c.norSize != (32u << 20) && c.norSize != (64u << 20) && c.norSize != (128u << 20)) {
        *error = "board.toml: memory.nor_size must be 32, 64 or 128 MiB";
        return std::nullopt;
    }
    if (const std::optional<std::string> mac = t["identity"]["mac"].value<std::string>()) {
        if (!parseMac(*mac, &c.mac)) {
            *error = "board.toml: identity.mac must look like 02:12:34:56:78:9a";
            return std::nullopt;
        }
    }
    if (const std::optional<std::string> v = t["identity"]["bootrom_version"].value<std::string>()) {
        c.bootromVersion = *v;
    }
    if (const std::optional<std::string> p = t["watchdog"]["policy"].value<std::string>()) {
        if (*p == "reset") {
            c.watchdogPolicy = WatchdogPolicy::Reset;
        } else if (*p == "log") {
            c.watchdogPolicy = WatchdogPolicy::LogOnly;
        } else {
            *error = "board.toml: watchdog.policy must be \"reset\" or \"log\"";
            return std::nullopt;
        }
    }
    if (const toml::table* ports = t["ports"].as_table()) {
        for (const auto& [name, node] : *ports) {
            const std::optional<std::int64_t> port = node.value<std::int64_t>();
            if (!port || *port < 1 || *port > 65535) {
                *error = "board.toml: ports." + std::string(name.str()) + " must be a port number";
                return std::nullopt;
            }
            c.ports[std::string(name.str())] = static_cast<int>(*port);
        }
    }
    return c;
}

std::optional<BoardConfig> loadOrCreateBoardConfig(const std::string& stateDir, std::string* error) {
    namespace fs = std::filesystem;
    const fs::path path = fs::path(stateDir) / "board.toml";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        fs::create_directories(stateDir, ec);
        std::ofstream out(path);
        out << defaultText(randomLocalMac());
        if (!out.flush()) {
            *error = "cannot write " + path.string();
            return std::nullopt;
        }
    }
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseBoardConfig(text.str(), error);
}

}  // namespace hw
