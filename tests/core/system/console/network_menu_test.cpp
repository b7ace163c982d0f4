// The setup menu's network dialogue over a scripted console: what is asked, what is refused and
// asked again, what is stored and that it is on the host's disk; and the user menu's read-only view
// on the RS-485 port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/leds.h"
#include "board/memory_map.h"
#include "board/serial.h"
#include "console/console_menus.h"
#include "hw/sim_board.h"
#include "menu_script.h"
#include "network/network.h"
#include "nvmem/nv_map.h"
#include "nvmem/nv_window_faults.h"
#include "strings/unicode.h"

namespace {

using menutest::MenuScript;

constexpr u8 kFixed = 0;
constexpr u8 kDhcp = 1;
constexpr const char* kStoredAddress = "192.168.111.222";

std::size_t networkMenuCount(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string narrow(const char16be* text, std::size_t capacity) {
    std::string s;
    for (std::size_t k = 0; k < capacity && text[k] != 0; ++k)
        s.push_back(static_cast<char>(static_cast<u16>(text[k])));
    return s;
}

// The stored settings every case starts from.
void storeSettings(u8 ipType) {
    network_nv_t* nv = netGetNonVolConfigData();
    ASSERT_NE(nv, nullptr);
    nv->ip_type = ipType;
    unicode_fromAscii(nv->ip_address, kStoredAddress);
    unicode_fromAscii(nv->subnet_mask, "255.255.255.0");
    unicode_fromAscii(nv->gateway, "192.168.111.1");
}

struct DialogueCase {
    const char* name;
    u8 startType;
    std::vector<std::string> answers;  // after "Modify network settings"
    u8 storedType;
    const char* storedAddress;
    std::vector<std::string> shown;     // console texts that must appear
    std::vector<std::string> notShown;  // and that must not
    std::size_t addressPrompts;         // "Enter IP Address, Q to quit: " shown this often
};

TEST(NetworkMenu, TheDialogueAsksAgainStoresAndEndsAsDecided) {
    const std::string tooLong = "10.100.100.100.100";  // 18 characters: beyond the field
    const DialogueCase cases[] = {
        {"a refused address is asked again; N at the confirmation still stores",
         kFixed,
         {"N", "Y", "999.1.1.1", "10.1.2.3", "N", "N", "N"},
         kFixed,
         "10.1.2.3",
         {"\"999.1.1.1\" is not an IP address", "Confirm network settings (Y/N/Q)?"},
         {},
         2},
        {"an answer too long for the field, or far too long, is refused; Q keeps the address",
         kFixed,
         {"N", "Y", tooLong, std::string(300, '1'), "Q", "Q"},
         kFixed,
         kStoredAddress,
         {"\"" + tooLong + "\" is not an IP address", "\"" + std::string(30, '1') + "\" is not an IP address",
          "Change Subnet Mask from \"255.255.255.0\" (Y/N/Q)? "},
         {"Default gateway from", "Confirm network settings"},
         3},
        {"choosing DHCP ends the dialogue",
         kFixed,
         {"Y", "1"},
         kDhcp,
         kStoredAddress,
         {"Change IP address lookup from \"Specify an IP address\" (Y/N/Q)? ", " 1 - Obtain from a DHCP Server"},
         {"Change IP Address from", "Confirm network settings"},
         0},
        {"a fixed address after DHCP goes on to the fields",
         kDhcp,
         {"Y", "2", "N", "N", "N", "Y"},
         kFixed,
         kStoredAddress,
         {"Change IP address lookup from \"Obtain from DHCP Server\" (Y/N/Q)? ",
          "Change IP Address from \"192.168.111.222\" (Y/N/Q)? ", "Confirm network settings (Y/N/Q)?"},
         {},
         0},
        {"Q at the lookup asks nothing more",
         kDhcp,
         {"Q"},
         kDhcp,
         kStoredAddress,
         {},
         {" 1 - Obtain from a DHCP Server", "Change IP Address from"},
         0},
    };
    for (const DialogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        MenuScript s;
        ASSERT_TRUE(s.ok());
        storeSettings(c.startType);
        s.typeAhead(" ");
        std::vector<std::string> lines{"5", "1", "4"};
        lines.insert(lines.end(), c.answers.begin(), c.answers.end());
        lines.insert(lines.end(), {"99", "99", "99"});
        ASSERT_TRUE(s.run(showSerialMenu, lines, 1));
        const std::string out = s.console();
        const network_nv_t* nv = netGetNonVolConfigData();
        EXPECT_EQ(nv->ip_type, c.storedType);
        EXPECT_EQ(narrow(nv->ip_address, 18), c.storedAddress);
        for (const std::string& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const std::string& text : c.notShown) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        EXPECT_EQ(networkMenuCount(out, "Enter IP Address, Q to quit: "), c.addressPrompts) << out;
        EXPECT_EQ(networkMenuCount(out, "** NETWORK SETUP - Please select an option      **"), 2u)
            << "back in its menu";
    }
}

// What the dialogue stored is on the host's disk before it goes on, although the storage task does
// not run before the engine: a host power loss right after keeps it. A disk that refuses it, or an
// EEPROM cell that does not take its byte, is said, the settings are put back as they were, and the
// dialogue ends there.
TEST(NetworkMenu, TheStoredSettingsAreOnTheDiskBeforeTheDialogueGoesOn) {
    enum class Fault { None, DiskRefuses, CellRefuses };
    const auto keepNothing = [](std::uint32_t) { return false; };
    for (const Fault fault : {Fault::None, Fault::DiskRefuses, Fault::CellRefuses}) {
        SCOPED_TRACE(fault == Fault::None          ? "nothing fails"
                     : fault == Fault::DiskRefuses ? "the disk refuses the sync"
                                                   : "an EEPROM cell does not take its byte");
        MenuScript s;
        ASSERT_TRUE(s.ok());
        storeSettings(kFixed);
        ASSERT_TRUE(sysMemoriesSync());
        // The host's power gone: from here on no sync succeeds.
        if (fault == Fault::DiskRefuses) hw::loseUnsyncedMemoryWrites(keepNothing);
        if (fault == Fault::CellRefuses) {
            nv_window_set_write_filter([](u32 offset, u8 value) {
                return offset >= kEepromOffset && offset < kEepromOffset + kEepromSize ? static_cast<u8>(~value)
                                                                                       : value;
            });
        }
        s.typeAhead(" ");
        const bool ran = s.run(showSerialMenu, {"5", "1", "4", "N", "Y", "10.1.2.3", "N", "N", "99", "99", "99"}, 1);
        nv_window_set_write_filter(nullptr);
        ASSERT_TRUE(ran);
        const std::string out = s.console();
        const bool refused = fault != Fault::None;
        const std::size_t said = out.find("\nThe network settings were not stored: the instrument's storage failed");
        EXPECT_EQ(said != std::string::npos, refused) << out;
        EXPECT_EQ(out.find("Confirm network settings") == std::string::npos, refused) << out;
        // A refused store is not in force: the address reads as before.
        EXPECT_EQ(narrow(netGetNonVolConfigData()->ip_address, 18), refused ? "192.168.111.222" : "10.1.2.3");
        if (!refused) EXPECT_EQ(hw::loseUnsyncedMemoryWrites(keepNothing), 0u) << "written, not synced";
    }
}

// Under DHCP the user's view leaves the addresses out; it shows the unit id and the Modbus address.
// The menu is left only by a restart.
TEST(UserNetworkView, UnderDhcpShowsNoAddresses) {
    struct Case {
        u8 ipType;
        bool addressesShown;
    } const cases[] = {{kDhcp, false}, {kFixed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ipType);
        testboard::Options options;
        options.boardToml = "[identity]\naddress_switch = 254\n";
        MenuScript s(SERIAL_DEVICE, options);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.board().runInTask([] {
            sysQuillmereKvnAddressInit();
            ASSERT_EQ(sysSerialInit(), 0);
        }));
        storeSettings(c.ipType);
        ASSERT_TRUE(s.run(showUserSerialMenu, {"3", "1", "1", "99", "99", "99", ""}, 1));
        const std::string out = s.console();
        EXPECT_NE(out.find("\nMAC address        : 02:10:20:30:40:50"), std::string::npos) << out;
        EXPECT_NE(out.find(c.ipType == kDhcp ? "\nIP address lookup  : Obtain from DHCP Server"
                                             : "\nIP address lookup  : Specify IP address"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("\nIP address         : 192.168.111.222") != std::string::npos, c.addressesShown) << out;
        EXPECT_EQ(out.find("\nSubnet mask        : ") != std::string::npos, c.addressesShown) << out;
        EXPECT_EQ(out.find("\nDefault gateway    : ") != std::string::npos, c.addressesShown) << out;
        EXPECT_NE(out.find("\nUnit id enable     : "), std::string::npos) << out;
        EXPECT_NE(out.find("\nModbus address     : "), std::string::npos) << out;
        EXPECT_NE(out.find("Then press return to restart"), std::string::npos) << out;
        EXPECT_EQ(s.board().resets(), 1);
    }
}

}  // namespace
