/*
 * Gives each network test a known start and a record of what the block did. SetUp zeroes both
 * records, empties the recorders, attaches the interface and sets the hooks before installing the
 * block; the commit function and hooks then write to globals that the static accessors hand to the
 * test.
 */
#include "network_fixture.h"

#include <cstring>

#include "kernel/clock.h"
#include "net/ipnet.h"
#include "param/passwords.h"
#include "testsupport/param_hooks.h"

namespace network_test {
namespace {

std::vector<Commit> g_commits;
std::vector<std::string> g_calls;
int g_alarm6 = -1;
constexpr u8 kMac[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0xEF};

// Does the write itself, then logs its offset from the start of the non-volatile record, so dest
// must point into that record.
u8 recordingCommit(void*, u8* dest, const u8* bytes, u8 length, u8 source) {
    std::memcpy(dest, bytes, length);
    const auto offset = static_cast<std::size_t>(dest - reinterpret_cast<u8*>(netGetNonVolConfigData()));
    std::string text;
    // Takes the low byte of each big-endian pair up to a zero pair or the end: 00 41 00 42 00 00
    // gives "AB".
    for (u8 k = 0; k + 1 < length && (bytes[k] != 0 || bytes[k + 1] != 0); k += 2) {
        text.push_back(static_cast<char>(bytes[k + 1]));
    }
    g_commits.push_back({offset, text, source});
    return 0;
}

}  // namespace

std::string narrow(const char16be* text) {
    std::string s;
    for (; text != nullptr && *text != 0; ++text) s.push_back(static_cast<char>(static_cast<u16>(*text)));
    return s;
}

std::vector<Commit>& NetworkTest::commits() { return g_commits; }
std::vector<std::string>& NetworkTest::calls() { return g_calls; }
int NetworkTest::alarm6() { return g_alarm6; }

std::vector<std::string> NetworkTest::stackSince(std::size_t mark) {
    const std::vector<std::string> all = ipnet::history();
    // The clamp keeps the start inside the history: mark 5 on a history of 3 yields an empty list.
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
}

void NetworkTest::SetUp() {
    std::memset(reinterpret_cast<u8*>(nv()), 0, sizeof(network_nv_t));
    std::memset(reinterpret_cast<u8*>(ram()), 0, sizeof(network_ram_t));
    g_commits.clear();
    g_calls.clear();
    g_alarm6 = -1;
    testsupport::set_nv_commit(recordingCommit);
    network_reset_state();
    ipnet::reset();
    ASSERT_EQ(ipAttach(0, "motetsec"), 0);
    NetworkHooks hooks;
    hooks.system_alarm = [](u32 number, u32 active) {
        // Alarm 6 keeps just its latest state, so -1 still means never set; other alarms are
        // logged by number, without their state.
        if (number == 6) g_alarm6 = static_cast<int>(active);
        if (number != 6) g_calls.push_back("alarm " + std::to_string(number));
    };
    hooks.sample_period = [] { return 0.125f; };
    hooks.bonjour_reconfigure = [](u32 address) { g_calls.push_back("bonjour " + std::to_string(address)); };
    hooks.profinet_ip_changed = [] { g_calls.push_back("profinet"); };
    hooks.mac_address = [] { return kMac; };
    network_set_hooks(hooks);
    clear_password_copies();
    network_install();
}

void NetworkTest::TearDown() {
    ipnet::reset();            // a DHCP client a test started ends
    kernel::joinEndedTasks();  // and no later spawn may come to join its thread
    testsupport::set_nv_commit(nullptr);
    network_set_hooks(NetworkHooks{});
    clear_password_copies();
    network_reset_state();
}

void NetworkTest::coldStart() {
    network_cold_start(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0);
    g_commits.clear();
}

void NetworkTest::cycle(int count) {
    for (int k = 0; k < count; ++k) {
        // started_ outlives one cycle() call, so mode 1 goes to the first execute of a test and 0
        // to the later ones.
        network_execute(started_ ? 0 : 1, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), nullptr, 0);
        started_ = true;
    }
}

void NetworkTest::setText(char16be* field, std::size_t capacity, const std::string& text) {
    std::size_t n = 0;
    // Leaves room for a final zero: capacity 4 with "motet" stores "mot".
    for (; n + 1 < capacity && n < text.size(); ++n) field[n] = static_cast<u8>(text[n]);
    for (; n < capacity; ++n) field[n] = 0;
}

}  // namespace network_test
