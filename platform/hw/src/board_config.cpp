/*
 * Turns the text of board.toml into a BoardConfig, and writes a default file when the state
 * directory has none. loadOrCreateBoardConfig reads the file and hands its text to
 * parseBoardConfig, which works in stages: the syntax, then every section, key and type against
 * the tables here, then the values with their ranges. The value readers rely on the type check
 * having run, since several of them ignore a value of the wrong type. Keys left out keep the
 * defaults of BoardConfig, except those the readers demand. The first fault ends the reading and
 * is the one reported through the caller's error string.
 */
#include "hw/board_config.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "base/durable_file.h"
#include "state_text.h"

namespace hw {
namespace {

// The port of each service [ports] may move: its standard one and where a user who may not open
// ports below 1024 gets it.
struct ServicePort {
    // The key in [ports], and also the key under which the chosen number is stored in
    // BoardConfig::ports.
    const char* service;
    int standard;
    int unprivileged;
};
// Equal numbers in a row mean the service is not moved. A new row is accepted in [ports] at once,
// because misfit() and portsText() both walk this table.
constexpr ServicePort kServicePorts[] = {
    {"modbus", 502, 1502},
    {"http", 80, 8080},
    {"http_alt", 8080, 8080},
    {"https", 443, 8443},
    {"ftp", 21, 2121},
    {"telnet", 23, 2323},
    {"history", 50010, 50010},
    {"ethernetip", 44818, 44818},
    {"ethernetip_io", 2222, 2222},
    {"ethernetip_broadcast", 44000, 44000},
    {"modbus_master", 502, 502},  // where the polled slaves listen: never one of ours to open
};
// Only picks the rows that portsText() moves; whether they have to be moved is what
// mayOpenLowPorts() finds out.
constexpr int kFirstUnprivilegedPort = 1024;
// The one [ports] value that is a path: the host terminal of the RS-485 port.
constexpr const char* kSerialKey = "serial";

// Whether this process may open the standard ports, asked of the kernel by binding the lowest of
// them for a moment: it refuses with EACCES before it looks whether the port is in use, whatever
// decides it (user, capabilities, the host's unprivileged port range).
bool mayOpenLowPorts() {
    // The lowest port is the strictest test: a host that lets users open ports from 80 up would
    // still refuse 21.
    const auto lowest =
        std::min_element(std::begin(kServicePorts), std::end(kServicePorts),
                         [](const ServicePort& a, const ServicePort& b) { return a.standard < b.standard; });
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket there is no answer, and the standard ports are assumed.
    if (s < 0) return true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(lowest->standard));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only EACCES means refused; a port already in use still counts as one this process may open.
    // errno is read here, before close() can change it.
    const bool refused = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EACCES;
    ::close(s);
    return !refused;
}

// The [ports] section of a new board.toml.
std::string portsText(bool lowPorts) {
    // With the standard ports available the section holds no live key, just an example in a
    // comment.
    if (lowPorts) return "\n[ports]\n# modbus = 1502\n";
    std::string moved;
    std::string lines;
    for (const ServicePort& p : kServicePorts) {
        // Skips the ports any user may open and the rows that do not move, so modbus_master stays
        // at 502 although that is below the limit.
        if (p.standard >= kFirstUnprivilegedPort || p.unprivileged == p.standard) continue;
        // The same pass builds the explanation ("502 to 1502, 80 to 8080") and the key lines, so
        // the two cannot disagree.
        moved += (moved.empty() ? "" : ", ") + std::to_string(p.standard) + " to " + std::to_string(p.unprivileged);
        lines += std::string(p.service) + " = " + std::to_string(p.unprivileged) + "\n";
    }
    return "\n[ports]\n# Written by a user who may not open ports below 1024: each standard port below it is "
           "moved,\n# " +
           moved + ". Remove a line for the standard port.\n" + lines;
}

// Builds the messages: "<file> line N: section.key ...".
class Reporter {
public:
    // Keeps a reference to the file name and the pointer to the error text, so both must outlive
    // the reporter, and error must not be null.
    Reporter(const std::string& file, std::string* error) : file_(file), error_(error) {}
    // Returns false, like the other two, so that a reader can report and give up in a single
    // return statement.
    bool fail(const toml::node& node, const std::string& name, const std::string& what) const {
        *error_ = file_ + " line " + std::to_string(node.source().begin.line) + ": " + name + " " + what;
        return false;
    }
    bool failAt(std::uint32_t line, const std::string& what) const {
        *error_ = file_ + " line " + std::to_string(line) + ": " + what;
        return false;
    }
    // For faults that belong to no line, such as a key that is missing.
    bool failFile(const std::string& what) const {
        *error_ = file_ + ": " + what;
        return false;
    }

private:
    const std::string& file_;
    std::string* error_;
};

// Wants exactly six conversions: the trailing %c makes a seventh when text follows the address, so
// "02:12:34:56:78:9a:00" is refused. One digit per byte is enough. On failure mac is left
// untouched.
bool parseMac(const std::string& text, std::array<std::uint8_t, 6>* mac) {
    unsigned b[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) (*mac)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// The keys a board.toml may hold; anything else is a typing mistake that would silently do nothing.
enum class Kind { Integer, Boolean, Text, Array };
// One permitted key and the type its value must have; ranges are left to the readers.
struct KeySpec {
    const char* section;
    const char* key;
    Kind kind;
};
// A key needs its row here besides the code that reads it, or checkShape() refuses the file. The
// sections known to knownSection() also come from these rows, apart from [ports] and the slots.
constexpr KeySpec kKeys[] = {
    {"memory", "sram_size", Kind::Integer},
    {"memory", "nor_size", Kind::Integer},
    {"cpu", "spmf", Kind::Integer},
    {"cpu", "core_pll", Kind::Integer},
    {"identity", "board_version", Kind::Integer},
    {"identity", "mac", Kind::Text},
    {"identity", "blank_mac", Kind::Boolean},
    {"identity", "bootrom_version", Kind::Text},
    {"ethernet", "host_interface", Kind::Text},
    {"ethernet", "dnssd", Kind::Boolean},
    {"identity", "address_switch", Kind::Integer},
    {"power", "battery_good", Kind::Boolean},
    {"power", "rtc_battery_removed", Kind::Boolean},
    {"power", "psu1_failed", Kind::Boolean},
    {"power", "psu2_failed", Kind::Boolean},
    {"redundancy", "partner_lines", Kind::Integer},
    {"redundancy", "a_csp", Kind::Boolean},
    {"usb", "stick_present", Kind::Boolean},
    {"usb", "overcurrent", Kind::Boolean},
    {"usb", "size_mb", Kind::Integer},
    {"watchdog", "policy", Kind::Text},
    {"watchdog", "fpga_timeout_ms", Kind::Integer},
    {"backplane", "size", Kind::Integer},
    {"autoinstall", "host", Kind::Text},
    {"autoinstall", "address", Kind::Text},
    {"autoinstall", "user", Kind::Text},
    {"autoinstall", "password", Kind::Text},
    {"printer", "device_id", Kind::Text},
    {"printer", "output", Kind::Text},
    {"printer", "paper_empty", Kind::Boolean},
    {"printer", "replies", Kind::Array},
};
// Keys of a [slot_N] section (N = 0..15), the module fitted in that slot.
constexpr KeySpec kSlotKeys[] = {
    {"slot", "ident", Kind::Integer}, {"slot", "version", Kind::Integer},  {"slot", "inputs", Kind::Integer},
    {"slot", "count", Kind::Integer}, {"slot", "point_0", Kind::Text},     {"slot", "point_1", Kind::Text},
    {"slot", "point_2", Kind::Text},  {"slot", "point_3", Kind::Text},     {"slot", "point_4", Kind::Text},
    {"slot", "point_5", Kind::Text},  {"slot", "point_6", Kind::Text},     {"slot", "point_7", Kind::Text},
    {"slot", "terminal", Kind::Text}, {"slot", "calibration", Kind::Text}, {"slot", "serial", Kind::Text},
};
// Equals the size of the module arrays, which are indexed with slot numbers below it.
constexpr int kSlots = 16;

// The slot of a "slot_N" section name, or -1.
int slotSection(std::string_view section) {
    constexpr std::string_view kPrefix = "slot_";
    if (section.substr(0, kPrefix.size()) != kPrefix) return -1;
    const std::string_view number = section.substr(kPrefix.size());
    // A leading zero is refused because readBackplane() looks sections up as "slot_5": a "slot_05"
    // let through here would be passed over without a word. Two digits at most also keep the sum
    // below small.
    if (number.empty() || number.size() > 2 || (number.size() == 2 && number[0] == '0')) return -1;
    int slot = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return -1;
        slot = slot * 10 + (c - '0');
    }
    // "slot_12" becomes 1, then 12; "slot_16" has the right form but is no slot, so it ends as an
    // unknown section.
    return slot < kSlots ? slot : -1;
}

// The FPGA watchdog is armed before the board has finished starting; a shorter period than this
// restarts the board before it can serve the watchdog, for ever.
constexpr std::int64_t kShortestFpgaTimeoutMs = 500;

const KeySpec* findKey(std::string_view section, std::string_view key) {
    // The rows for slots serve all sixteen sections, so their section column is not compared.
    if (slotSection(section) >= 0) {
        for (const KeySpec& k : kSlotKeys) {
            if (key == k.key) return &k;
        }
        return nullptr;
    }
    for (const KeySpec& k : kKeys) {
        if (section == k.section && key == k.key) return &k;
    }
    return nullptr;
}

bool knownSection(std::string_view section) {
    // These have no rows in kKeys: port names come from kServicePorts, and slot sections are
    // recognised by their form.
    if (section == "ports" || slotSection(section) >= 0) return true;
    return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const KeySpec& k) { return section == k.section; });
}

// Why a key and its value do not belong in the file ("power.battery_good must be true or false"),
// or "" when they do. No value (one the plain-form check could not read) never fits.
std::string misfit(std::string_view section, std::string_view key, const toml::node* value) {
    const std::string name = std::string(section) + "." + std::string(key);
    // Must come before the test for services, which would refuse this key as an unknown one.
    if (section == "ports" && key == kSerialKey) {
        return value != nullptr && value->is_string() ? "" : name + " must be the quoted path of a terminal";
    }
    if (section == "ports") {
        const bool known = std::any_of(std::begin(kServicePorts), std::end(kServicePorts),
                                       [&](const ServicePort& p) { return key == p.service; });
        if (!known) {
            std::string services;
            for (const ServicePort& p : kServicePorts)
                services += (services.empty() ? "" : ", ") + std::string(p.service);
            services += std::string(", ") + kSerialKey;
            return name + " is not a service (" + services + ")";
        }
        // Only the type is settled here; parseBoardConfig() checks the range 1..65535.
        return value != nullptr && value->is_integer() ? "" : name + " must be a port number";
    }
    const KeySpec* spec = findKey(section, key);
    if (spec == nullptr) return name + " is not a key of this file";
    // A null value makes this false for every kind, which is how reportFault() obtains the text of
    // what the key should have held.
    const bool right =
        value != nullptr &&
        ((spec->kind == Kind::Integer && value->is_integer()) || (spec->kind == Kind::Boolean && value->is_boolean()) ||
         (spec->kind == Kind::Text && value->is_string()) || (spec->kind == Kind::Array && value->is_array()));
    // Indexed by the number of the Kind, so the texts must stay in the order of that enum.
    static const char* const kWant[] = {"must be an integer", "must be true or false", "must be a quoted text",
                                        "must be an array"};
    return right ? "" : name + " " + kWant[static_cast<int>(spec->kind)];
}

// Why the text was not read; a value not understood in a section is refused naming its key.
bool reportFault(const state_text::Fault& fault, const Reporter& report) {
    // From the most to the least specific: the reader's own description if it gave one, a bare
    // line when the place is unknown, and otherwise what the named key must hold.
    if (!fault.description.empty()) return report.failAt(fault.line, fault.description);
    if (fault.key.empty() || fault.section.empty()) return report.failAt(fault.line, "is not understood");
    return report.failAt(fault.line, misfit(fault.section, fault.key, nullptr));
}

// Every section and key is one we know, with the type it must have.
bool checkShape(const toml::table& t, const Reporter& report) {
    // Runs before any value is read. A key above the first section header shows up here as a node
    // that is not a table.
    for (const auto& [sectionKey, sectionNode] : t) {
        const std::string section(sectionKey.str());
        const toml::table* table = sectionNode.as_table();
        if (table == nullptr) return report.fail(sectionNode, section, "is not inside a [section]");
        if (!knownSection(section))
            return report.fail(sectionNode, "[" + section + "]", "is not a section of this file");
        for (const auto& [key, node] : *table) {
            const std::string why = misfit(section, key.str(), &node);
            // The text from misfit() already starts with section.key, so only the line is added.
            if (!why.empty()) return report.failAt(node.source().begin.line, why);
        }
    }
    return true;
}

// Reads an integer within lo..hi. A missing key leaves *out at its default and is no error. The
// caller must choose a range that fits T, because the value is cast without a further check.
template <typename T>
bool readInt(const toml::table& t, const char* section, const char* key, std::int64_t lo, std::int64_t hi, T* out,
             const Reporter& report) {
    const toml::node* node = t[section][key].node();
    if (node == nullptr) return true;
    // A value that is not an integer turns into lo - 1, just outside the range, and so takes the
    // same refusal.
    const std::int64_t v = node->value<std::int64_t>().value_or(lo - 1);
    if (v < lo || v > hi) {
        return report.fail(*node, std::string(section) + "." + key,
                           "must be an integer in " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    *out = static_cast<T>(v);
    return true;
}

// Cannot fail, because checkShape() has settled the type; it returns true so that it can stand in
// the same chain as readInt().
bool readBool(const toml::table& t, const char* section, const char* key, bool* out) {
    if (const std::optional<bool> v = t[section][key].value<bool>()) *out = *v;
    return true;
}

bool readMac(const toml::table& t, BoardConfig* c, const Reporter& report) {
    const toml::node* node = t["identity"]["mac"].node();
    // There is no default for the address: an invented one would silently give an existing
    // instrument another identity.
    if (node == nullptr) {
        return report.failFile(
            "identity.mac is missing: put back the instrument's address under [identity] "
            "(mac = \"02:12:34:56:78:9a\"), or move the state directory aside to start a new instrument");
    }
    if (!parseMac(node->value<std::string>().value_or(""), &c->mac)) {
        return report.fail(*node, "identity.mac", "must look like 02:12:34:56:78:9a");
    }
    // The lowest bit of the first byte marks a group address: 01:... is refused while 02:...
    // passes.
    if ((c->mac[0] & 0x01) != 0) return report.fail(*node, "identity.mac", "is a multicast address");
    if (std::all_of(c->mac.begin(), c->mac.end(), [](std::uint8_t b) { return b == 0; })) {
        return report.fail(*node, "identity.mac", "is all zeros");
    }
    return true;
}

// The identification byte of the frequency module, FI2 in the text of a new file.
constexpr std::uint8_t kIdentFrequency = 96;

// A module's point signals (analogue, or a frequency module's pulse trains), terminal temperature
// and calibration state.
bool readAnalogue(const toml::table& t, const std::string& name, ModuleConfig* m, const Reporter& report) {
    // Needs m->ident to be read already, because it decides how the first two points are parsed.
    // Points left out keep their defaults.
    for (int p = 0; p < 8; ++p) {
        const std::string key = "point_" + std::to_string(p);
        const toml::node* node = t[name][key].node();
        if (node == nullptr) continue;
        std::string why;
        // Just point_0 and point_1 of a frequency module are pulse trains; its other points are
        // parsed as analogue signals like those of any module.
        if (m->ident == kIdentFrequency && p < 2) {
            const std::optional<FrequencySignal> f =
                parseFrequencySignal(node->value<std::string>().value_or(""), &why);
            if (!f) return report.fail(*node, name + "." + key, why);
            m->frequency[static_cast<std::size_t>(p)] = *f;
            continue;
        }
        const std::optional<AnalogueSignal> s = parseAnalogueSignal(node->value<std::string>().value_or(""), &why);
        if (!s) return report.fail(*node, name + "." + key, why);
        m->points[static_cast<std::size_t>(p)] = *s;
    }
    if (const toml::node* node = t[name]["terminal"].node()) {
        const std::string text = node->value<std::string>().value_or("");
        char* end = nullptr;
        const double c = std::strtod(text.c_str(), &end);
        // The temperature is a quoted text, so the number is checked by hand: all of it must be
        // used, and "nan" has to be caught by isfinite because it would pass both comparisons.
        if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(c) || c < -50.0 || c > 150.0) {
            return report.fail(*node, name + ".terminal", "must be a temperature in -50..150 (degrees Celsius)");
        }
        m->terminalC = c;
    }
    if (const toml::node* node = t[name]["calibration"].node()) {
        // The key has one permitted value; the factory's calibration is chosen by leaving the key
        // out.
        if (node->value<std::string>().value_or("") != "erased") {
            return report.fail(*node, name + ".calibration", "must be \"erased\" (or left out for the factory's)");
        }
        m->calibrationErased = true;
    }
    return true;
}

// The message in readSerial() spells this limit out, so change both together.
constexpr std::size_t kLongestSerial = 32;

// A module's serial names the file of its memory: letters, digits, '-' and '_', and one module
// has it.
bool readSerial(const toml::table& t, const std::string& name, const std::array<ModuleConfig, 16>& modules,
                ModuleConfig* m, const Reporter& report) {
    const toml::node* node = t[name]["serial"].node();
    // Modules without a serial never clash; the backplane names their memory file after the slot
    // instead.
    if (node == nullptr) return true;
    const std::string serial = node->value<std::string>().value_or("");
    const bool named =
        !serial.empty() && serial.size() <= kLongestSerial && std::all_of(serial.begin(), serial.end(), [](char c) {
            // The cast matters: isalnum() is undefined for negative values, which a plain char can
            // have for bytes above 127. Keeping '/' and '.' out means the serial cannot lead the
            // file name out of its folder.
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        });
    if (!named) return report.fail(*node, name + ".serial", "must be 1..32 letters, digits, '-' or '_'");
    for (std::size_t slot = 0; slot < modules.size(); ++slot) {
        // Slots are read in rising order, so only lower ones are fitted yet and a duplicate is
        // reported at the higher slot. The module itself is already marked as fitted and must be
        // left out of the comparison.
        if (&modules[slot] != m && modules[slot].fitted && modules[slot].serial == serial) {
            return report.fail(*node, name + ".serial", "is already the serial of slot_" + std::to_string(slot));
        }
    }
    m->serial = serial;
    return true;
}

// [backplane] and the [slot_N] sections: a valid size, and modules only in slots the backplane has.
bool readBackplane(const toml::table& t, BoardConfig* c, const Reporter& report) {
    if (!readInt(t, "backplane", "size", 0, kSlots, &c->backplaneSize, report)) return false;
    // The range check has let 0..16 through; this drops the odd sizes. 0 stays valid and means no
    // backplane.
    if (c->backplaneSize == 1 || c->backplaneSize % 2 != 0) {
        return report.fail(*t["backplane"]["size"].node(), "backplane.size",
                           "must be 0 (none) or an even number 2..16");
    }
    // Walks all sixteen slots and not just those of the backplane, so that a section beyond it is
    // refused: with size = 4, [slot_4] is one too many.
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::string name = std::string("slot_").append(std::to_string(slot));
        const toml::table* section = t[name].as_table();
        if (section == nullptr) continue;
        ModuleConfig& m = c->modules[static_cast<std::size_t>(slot)];
        if (slot >= c->backplaneSize) {
            return report.fail(*section, "[" + name + "]", "lies beyond the backplane (backplane.size)");
        }
        // The ident is the only key a slot must have, since nothing else tells which module it is.
        if ((*section)["ident"].node() == nullptr) return report.fail(*section, "[" + name + "]", "needs an ident");
        m.fitted = true;
        // The order counts: readAnalogue() looks at the ident read first. The chain stops at the
        // first failure, whose message is then the one kept.
        if (!readInt(t, name.c_str(), "ident", 1, 254, &m.ident, report) ||
            !readInt(t, name.c_str(), "version", 0, 255, &m.version, report) ||
            !readInt(t, name.c_str(), "inputs", 0, 0xFFFF, &m.inputs, report) ||
            !readInt(t, name.c_str(), "count", 0, 0x1FFFFFFF, &m.count, report) || !readAnalogue(t, name, &m, report) ||
            !readSerial(t, name, c->modules, &m, report)) {
            return false;
        }
    }
    return true;
}

// A list of byte values: integers 0..255.
bool readBytes(const toml::node* node, std::vector<std::uint8_t>* out) {
    // Appends to out as it goes, so after a failure out may hold the bytes before the bad one and
    // must be discarded. An empty array succeeds.
    const toml::array* a = node != nullptr ? node->as_array() : nullptr;
    if (a == nullptr) return false;
    for (const toml::node& b : *a) {
        const std::optional<std::int64_t> v = b.value<std::int64_t>();
        // The test for an integer stands beside the value because toml++ also converts other types
        // that fit, such as a boolean.
        if (!b.is_integer() || !v || *v < 0 || *v > 255) return false;
        out->push_back(static_cast<std::uint8_t>(*v));
    }
    return true;
}

// [printer]: the output is a plain name in the state directory, and every reply row is
// { request = [bytes], reply = [bytes] } with a request of at least one byte.
bool readPrinter(const toml::table& t, BoardConfig* c, const Reporter& report) {
    const toml::table* section = t["printer"].as_table();
    // Without the section c->printer stays unset, which is how the board has no printer.
    if (section == nullptr) return true;
    PrinterConfig p;
    p.deviceId = (*section)["device_id"].value<std::string>().value_or("");
    p.output = (*section)["output"].value<std::string>().value_or("printer.out");
    p.paperEmpty = (*section)["paper_empty"].value<bool>().value_or(false);
    // The name is joined to the state directory, so a slash, "." and ".." are refused, as is an
    // empty name given in place of the default.
    if (p.output.empty() || p.output.find('/') != std::string::npos || p.output == "." || p.output == "..") {
        return report.fail(*section, "printer.output", "must be the name of a file or FIFO in the state directory");
    }
    if (const toml::array* replies = (*section)["replies"].as_array()) {
        for (const toml::node& row : *replies) {
            const toml::table* r = row.as_table();
            PrinterReply reply;
            // Two entries, with both names found among them, leave no room for a misspelt third
            // key. The null test must come first, as r is used right after it. A reply may be
            // empty, a request may not.
            const bool ok = r != nullptr && r->size() == 2 && readBytes(r->get("request"), &reply.request) &&
                            readBytes(r->get("reply"), &reply.reply) && !reply.request.empty();
            if (!ok) {
                return report.fail(row, "printer.replies",
                                   "rows must be { request = [bytes], reply = [bytes] } with bytes 0..255");
            }
            p.replies.push_back(std::move(reply));
        }
    }
    // Stored only when every row was good, so a refused section leaves no half-filled printer
    // behind.
    c->printer = std::move(p);
    return true;
}

}  // namespace

// The text of a first board.toml. It is read back through parseBoardConfig() straight after being
// written, so each live key here must be in the tables and within its range; the commented lines
// are examples and are not checked.
std::string newBoardText(const std::array<std::uint8_t, 6>& mac, bool lowPorts) {
    std::ostringstream out;
    out << "# Simulated board of this instrument. Edit while it is stopped.\n"
           "[memory]\n"
           "sram_size = 4194304      # 2097152 or 4194304\n"
           "nor_size = 134217728     # 67108864 or 134217728\n"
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
           "address_switch = 255     # the switches as set; the address is their complement (254: user menu)\n"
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
           "size_mb = 1024           # the stick's capacity\n"
           "\n[watchdog]\n"
           "policy = \"reset\"         # or \"log\" while debugging\n"
           "fpga_timeout_ms = 1000     # a host process can be descheduled for a while\n"
        << portsText(lowPorts)
        << "\n[backplane]\n"
           "size = 16                  # module slots: 0 (no backplane), 2, 4 ... 16\n"
           "# A module per fitted slot, slot_0 .. slot_15:\n"
           "# [slot_0]\n"
           "# ident = 8                # identification byte, the module kind:\n"
           "#   1 DI4, 4 DI8_LG, 5 DI8_CO, 6 DI6_MV, 7 DI6_HV, 8 DI16 (digital inputs)\n"
           "#   16 DO4_LG, 17 DO4_24, 21 DO8, 22 DO16 (digital outputs), 32 RLY4, 34 RLY8 (relays)\n"
           "#   (16, 17 and 32 need version 200 or later)\n"
           "#   64 AI2, 66 ZI, 67 AI3, 69 AI4, 70 AI8_TC, 71 AI8_MA, 72 AI8_RT (analogue inputs)\n"
           "#   80 AO2 (analogue outputs), 96 FI2 (frequency inputs)\n"
           "# version = 200            # firmware version\n"
           "# inputs = 0x00ff          # digital input states, bit n = input n\n"
           "# count = 0                # filter chip and frequency counts\n"
           "# point_0 = \"mV 4.25\"      # analogue inputs: mV, V, mA, ohm, pt100, tc K 500, pot 40, open\n"
           "# terminal = \"25\"          # terminal temperature (cold junction), degrees Celsius\n"
           "# calibration = \"erased\"   # an analogue module with no calibration in its EEPROM\n"
           "# serial = \"A1234\"         # the module's own: its memory (its calibration) goes with it;\n"
           "#                          # without a serial a module is known by its slot\n"
           "\n# A USB printer on the host port (see docs/developers.md):\n"
           "# [printer]\n"
           "# device_id = \"MFG:Acme;MDL:LP-80;\"   # the 2-byte length prefix is added\n"
           "# output = \"printer.out\"   # file or FIFO in the state directory\n"
           "# paper_empty = false      # port status bit 0x20\n"
           "# replies = [{ request = [16, 4, 1], reply = [18] }]   # this write makes that reply readable\n";
    return out.str();
}

std::string formatMac(const std::array<std::uint8_t, 6>& mac) {
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::array<std::uint8_t, 6> randomLocalMac() {
    std::random_device rd;
    std::array<std::uint8_t, 6> mac{};
    for (std::uint8_t& b : mac) b = static_cast<std::uint8_t>(rd());
    // Clears the two lowest bits and sets the second: 0xFF becomes 0xFE and 0x01 becomes 0x02. The
    // result can be neither multicast nor all zeros, so readMac() accepts every address made here.
    mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFC) | 0x02);  // unicast, locally administered
    if (mac[1] == 0 && mac[2] == 0 && mac[3] == 0) mac[3] = 1;   // never mistaken for a blank MAC
    return mac;
}

// Gives the finished configuration, or nothing with *error set. The file name is used only in
// messages.
std::optional<BoardConfig> parseBoardConfig(const std::string& text, std::string* error, const std::string& file) {
    const Reporter report(file, error);
    state_text::Fault fault;
    const std::optional<toml::table> read = state_text::read(text, &fault);
    if (!read) {
        reportFault(fault, report);
        return std::nullopt;
    }
    const toml::table& t = *read;
    // A file with nothing but comments parses well but yields an empty table; caught here, it gets
    // advice on the whole file and not a complaint about the missing MAC address.
    if (t.empty()) {
        report.failFile("holds no settings: restore it, or remove it so that a default one is written");
        return std::nullopt;
    }
    if (!checkShape(t, report)) return std::nullopt;
    BoardConfig c;
    // The chain stops at the first refusal, so a later reader cannot overwrite its message. The
    // ranges here are coarse for the memory sizes, which are compared with the exact choices
    // below.
    bool ok =
        readInt(t, "memory", "sram_size", 0, 1 << 30, &c.sramSize, report) &&
        readInt(t, "memory", "nor_size", 0, 1 << 30, &c.norSize, report) &&
        readInt(t, "cpu", "spmf", 0, 15, &c.spmf, report) &&
        readInt(t, "cpu", "core_pll", 0, 127, &c.corePll, report) &&
        readInt(t, "identity", "board_version", 0, 15, &c.boardVersion, report) &&
        readInt(t, "identity", "address_switch", 0, 255, &c.addressSwitch, report) &&
        readBool(t, "identity", "blank_mac", &c.blankMac) && readBool(t, "power", "battery_good", &c.batteryGood) &&
        readBool(t, "power", "rtc_battery_removed", &c.rtcBatteryRemoved) &&
        readBool(t, "power", "psu1_failed", &c.psu1Failed) && readBool(t, "power", "psu2_failed", &c.psu2Failed) &&
        readInt(t, "redundancy", "partner_lines", 0, 0xFFFF, &c.partnerLines, report) &&
        readBool(t, "redundancy", "a_csp", &c.aCsp) && readBool(t, "usb", "stick_present", &c.usbStickPresent) &&
        readBool(t, "usb", "overcurrent", &c.usbOvercurrent) && readBool(t, "ethernet", "dnssd", &c.dnssd) &&
        readInt(t, "usb", "size_mb", 1, 65536, &c.usbSizeMb, report) &&
        readInt(t, "watchdog", "fpga_timeout_ms", kShortestFpgaTimeoutMs, 60000, &c.fpgaWatchdogTimeoutMs, report);
    if (!ok) return std::nullopt;
    // 2 << 20 is 2097152 and 4 << 20 is 4194304, the two sizes the message names.
    if (c.sramSize != (2u << 20) && c.sramSize != (4u << 20)) {
        report.fail(*t["memory"]["sram_size"].node(), "memory.sram_size", "must be 2097152 or 4194304");
        return std::nullopt;
    }
    // The message lists the sizes by hand and has to follow kNorSizes when that changes.
    if (std::find(std::begin(kNorSizes), std::end(kNorSizes), c.norSize) == std::end(kNorSizes)) {
        report.fail(*t["memory"]["nor_size"].node(), "memory.nor_size", "must be 33554432, 67108864 or 134217728");
        return std::nullopt;
    }
    // Remembers where the size was set; without the key the line keeps its default.
    if (const toml::node* n = t["memory"]["nor_size"].node()) c.norSizeLine = n->source().begin.line;
    if (!readMac(t, &c, report)) return std::nullopt;
    if (const std::optional<std::string> v = t["ethernet"]["host_interface"].value<std::string>()) {
        c.hostInterface = *v;
    }
    if (const std::optional<std::string> v = t["identity"]["bootrom_version"].value<std::string>()) {
        c.bootromVersion = *v;
    }
    // The entries already in c.autoInstall decide which keys are looked up, so a new one needs an
    // entry there as well as a row in kKeys.
    for (auto& [key, value] : c.autoInstall) {
        if (const std::optional<std::string> v = t["autoinstall"][key].value<std::string>()) value = *v;
    }
    // Without the key the default policy stays; a text other than these two is refused and not
    // taken for either.
    if (const toml::node* p = t["watchdog"]["policy"].node()) {
        const std::string policy = p->value<std::string>().value_or("");
        if (policy == "reset") {
            c.watchdogPolicy = WatchdogPolicy::Reset;
        } else if (policy == "log") {
            c.watchdogPolicy = WatchdogPolicy::LogOnly;
        } else {
            report.fail(*p, "watchdog.policy", "must be \"reset\" or \"log\"");
            return std::nullopt;
        }
    }
    if (!readBackplane(t, &c, report) || !readPrinter(t, &c, report)) return std::nullopt;
    if (const toml::table* ports = t["ports"].as_table()) {
        for (const auto& [name, node] : *ports) {
            // The one text in a section of numbers, so it is taken out before the port check,
            // which would read it as 0 and refuse it.
            if (name.str() == kSerialKey) {
                const std::optional<std::string> path = node.value<std::string>();
                // The path must be absolute. The test for an empty text comes before the look at
                // its first character.
                if (!path || path->empty() || (*path)[0] != '/') {
                    report.fail(node, "ports.serial", "must be the quoted path of a terminal");
                    return std::nullopt;
                }
                c.serialPath = *path;
                continue;
            }
            // 0 stands for a value that cannot be read as a number and falls outside the permitted
            // range.
            const std::int64_t port = node.value<std::int64_t>().value_or(0);
            if (port < 1 || port > 65535) {
                report.fail(node, "ports." + std::string(name.str()), "must be a port number (1..65535)");
                return std::nullopt;
            }
            // Only the ports named in the file get an entry here.
            c.ports[std::string(name.str())] = static_cast<int>(port);
        }
    }
    return c;
}

std::optional<BoardConfig> loadOrCreateBoardConfig(const std::string& stateDir, std::string* error) {
    namespace fs = std::filesystem;
    const fs::path path = fs::path(stateDir) / "board.toml";
    std::error_code ec;
    durable_file::removeLeftover(path.string());
    // This form reports through ec and does not throw. A file that exists but cannot be examined
    // is not "not found", so it goes on to the open below and its error is reported there.
    const fs::file_status status = fs::status(path, ec);
    // Only a file that does not exist is created. An empty or unreadable one is never replaced,
    // because that would give the instrument a new random MAC address.
    if (status.type() == fs::file_type::not_found) {
        // The result is not looked at: if the directory could not be made, the write that follows
        // fails and reports it.
        fs::create_directories(stateDir, ec);
        // Cleared so that the message cannot show an error left by an earlier call; EIO stands in
        // when the failed write sets none.
        errno = 0;
        if (!durable_file::replace(path.string(), newBoardText(randomLocalMac(), mayOpenLowPorts()))) {
            *error = "cannot write " + path.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
            return std::nullopt;
        }
    } else if (fs::is_directory(status)) {
        *error = path.string() + " is a directory: move it aside so that a default board.toml is written";
        return std::nullopt;
    }
    errno = 0;
    std::ifstream in(path);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets the fail bit of text, so an empty
    // file lands here too. The look for end of file on a stream that is still good tells it from a
    // real read error.
    if (!in || !(text << in.rdbuf())) {
        if (in && in.peek() == std::ifstream::traits_type::eof()) {
            *error = path.string() + " is empty: restore it, or remove it so that a default one is written";
        } else {
            *error = "cannot read " + path.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
        }
        return std::nullopt;
    }
    // A file just created takes this same way, so the first start and every later one build the
    // configuration from the text on disk.
    return parseBoardConfig(text.str(), error, path.string());
}

}  // namespace hw
