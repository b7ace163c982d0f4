// The setup menu's network settings: the stored record, the interface and routes, and the
// dialogue that changes the stored settings.
#include <cstring>
#include <string>

#include "board/identity.h"
#include "menus.h"
#include "network/network.h"
#include "nvol/nvol.h"
#include "nvol/own_writes.h"
#include "strings/unicode.h"

namespace console {
namespace {

// Leads the operator from a menu to the stored record and back: showSetupMenu opens
// showNetworkSetupMenu, whose choices print the record, print the interface or its routes, or
// start modifyNetworkSettings. That dialogue edits copies of the text fields, writes them to
// non-volatile storage, lets storedOrSaid commit or undo the writes, and applies them to the
// interface only after a last yes. Viewing and changing each fetch the record through
// netGetNonVolConfigData and stop after the banner when it is null. The user menu shares
// showNetworkSettings, passing userView as true.
constexpr const char* kInterface = "motetsec0";
constexpr std::size_t kAddressRoom = 18;  // characters of an address field with its terminator

std::string narrow(const char16be* text, std::size_t capacity) {
    char buffer[64] = {};
    // The count is capped at 63, so the last of the 64 zeroed bytes remains as the terminator even
    // when the stored field has none.
    unicode_ncopytoAscii(buffer, text, static_cast<u16>(std::min<std::size_t>(capacity, sizeof buffer - 1)));
    return buffer;
}

// Only the value 1 reads as DHCP; 0 and any other stored value are shown as a specified address.
const char* lookupText(const network_nv_t* nv) {
    return nv->ip_type == 1 ? "Obtain from DHCP Server" : "Specify IP address";
}

void settingsBanner(MenuIo& io, const char* title) {
    io.write(kFrame50);
    io.write(title);
    io.write(kFrame50);
}

// "Change <field> from "<text>" (Y/N/Q)?"; false when the dialogue ends (Q, or the input ended).
// A new text is kept only when netValidIPAddress takes it and it fits the field; else it is asked
// again.
bool promptChangeText(MenuIo& io, const char* name, char16be* field) {
    io.print("\nChange %s from \"%s\" (Y/N/Q)? ", name, narrow(field, kAddressRoom).c_str());
    const std::optional<std::string> answer = io.readLine(30);
    if (!answer || (!answer->empty() && ((*answer)[0] == 'Q' || (*answer)[0] == 'q'))) return false;
    // Anything but Y keeps the field and returns true, so the dialogue goes on to the next field.
    if (answer->empty() || ((*answer)[0] != 'Y' && (*answer)[0] != 'y')) return true;
    for (;;) {
        io.print("Enter %s, Q to quit: ", name);
        const std::optional<std::string> text = io.readLine(30);
        if (!text) return false;
        // Q here gives up this field only and the dialogue continues, while Q at the question
        // above ends it. The whole line must be Q; above, the first character decides.
        if (*text == "Q" || *text == "q") return true;
        // Zeroed on each try, so the copy into the field also overwrites the tail of a longer old
        // text.
        char16be wide[kAddressRoom + 1] = {};
        // The length is checked before the conversion because wide has a fixed size: 17 characters
        // and a terminator fill the 18 places, and a text of 18 or more is refused unconverted.
        if (text->size() < kAddressRoom) unicode_fromAscii(wide, text->c_str());
        if (text->size() < kAddressRoom && netValidIPAddress(wide) != 0) {
            std::memcpy(field, wide, sizeof(char16be) * kAddressRoom);
            return true;
        }
        io.print("\n\"%s\" is not an IP address\n", text->c_str());
    }
}

void showNetworkSetupMenu(MenuIo& io) {
    char viewIf[64];
    char viewRoute[64];
    std::snprintf(viewIf, sizeof viewIf, " 2 - View ifconfig for interface %s", kInterface);
    std::snprintf(viewRoute, sizeof viewRoute, " 3 - View routec table for interface %s", kInterface);
    const char* const lines[] = {" 1 - View NonVol network settings", viewIf, viewRoute, " 4 - Modify network settings",
                                 nullptr};
    for (;;) {
        printMenu(io, kFrame50, "\n** NETWORK SETUP - Please select an option      **", lines,
                  "%d - Return to previous menu");
        switch (readChoice(io, 10)) {
            case 1: showNetworkSettings(io, false); break;
            case 2:
                settingsBanner(io, "\n** NETWORK SETTINGS - ifconfig()                **");
                io.write("\n");
                netPrintIfConfig();
                break;
            case 3:
                settingsBanner(io, "\n** NETWORK SETTINGS - Routec() table            **");
                io.write("\n");
                netPrintRouteTable();
                break;
            case 4: modifyNetworkSettings(io); break;
            case kExit: return;
            default: break;
        }
    }
}

}  // namespace

void showNetworkSettings(MenuIo& io, bool userView) {
    const network_nv_t* nv = netGetNonVolConfigData();
    settingsBanner(io, "\n** NETWORK SETTINGS                             **");
    if (nv == nullptr) return;  // no network block (yet)
    // The block writes its MAC text in its first cycle, after the menus: the board's address it is.
    const std::uint8_t* mac = sysQuillmereGetMACAddress();
    io.print("\nMAC address        : %2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    io.print("\nIP address lookup  : %s", lookupText(nv));
    // The user view leaves the three stored addresses out under DHCP; the system view prints them
    // whatever the lookup type is.
    if (!userView || nv->ip_type != 1) {
        io.print("\nIP address         : %s", narrow(nv->ip_address, kAddressRoom).c_str());
        io.print("\nSubnet mask        : %s", narrow(nv->subnet_mask, kAddressRoom).c_str());
        io.print("\nDefault gateway    : %s\n", narrow(nv->gateway, kAddressRoom).c_str());
    }
    if (userView) {
        io.print("\nUnit id enable     : %u\n", static_cast<unsigned>(nv->unit_id_enable));
        io.print("\nModbus address     : %u\n", static_cast<unsigned>(nv->unit_address));
    }
}

void modifyNetworkSettings(MenuIo& io) {
    network_nv_t* nv = netGetNonVolConfigData();
    settingsBanner(io, "\n** MODIFY NETWORK SETTINGS                      **");
    if (nv == nullptr) return;
    // Must exist before the first nvol write below, since storedOrSaid uses it to commit those
    // writes or to undo them.
    const nvol::OwnWrites writes;
    u8 failed = 0;
    if (nv->ip_type <= 1) {
        io.print("\nChange IP address lookup from \"%s\" (Y/N/Q)? ",
                 nv->ip_type == 1 ? "Obtain from DHCP Server" : "Specify an IP address");
    }
    const std::optional<std::string> answer = io.readLine(30);
    // Leaving here is free of side effects: nothing has been written yet.
    if (!answer || (!answer->empty() && ((*answer)[0] == 'Q' || (*answer)[0] == 'q'))) return;
    if (!answer->empty() && ((*answer)[0] == 'Y' || (*answer)[0] == 'y')) {
        int choice = 0;
        // Asks again while the choice is 0. Of the other values only 1 and 2 write anything, so 3
        // or an unlisted number leaves the lookup type as it was.
        while (choice == 0) {
            io.write("\n 1 - Obtain from a DHCP Server\n 2 - Specify an IP address\n 3 - Leave Unchanged\n\n->");
            choice = readChoice(io, 30);
        }
        // The write results are gathered with OR, so one failing write is enough to make
        // storedOrSaid undo the whole set.
        if (choice == 1) failed |= nvol_write_uint8_m(1, &nv->ip_type, 1);
        if (choice == 2) {
            failed |= nvol_write_uint8_m(0, &nv->ip_type, 1);
            netDisableDhcpOnInterface(kInterface);
        }
    }
    // Under DHCP the network block applies the change; nothing more is asked.
    if (nv->ip_type == 1) {
        // The type is read from the record after the writes above, so DHCP chosen just now and
        // DHCP stored earlier both end here.
        storedOrSaid(io, writes, failed != 0, "The network settings were not stored");
        return;
    }
    static const char* const names[] = {"IP Address", "Subnet Mask", "Default gateway"};
    char16be* fields[] = {nv->ip_address, nv->subnet_mask, nv->gateway};
    // The prompts work on these copies, so the stored record stays untouched until all the
    // questions have been answered or the dialogue was quit.
    char16be edits[3][kAddressRoom];
    for (int i = 0; i < 3; ++i) std::memcpy(edits[i], fields[i], sizeof edits[i]);
    bool go = true;
    // Q stops the questions but does not discard earlier answers. With a new IP address entered
    // and Q at the subnet mask, edits holds the new address with the old mask and gateway, and all
    // three are written below.
    for (int i = 0; i < 3 && go; ++i) go = promptChangeText(io, names[i], edits[i]);
    // Every field is written back, changed or not.
    for (int i = 0; i < 3; ++i) failed |= nvol_write_string_m(edits[i], fields[i], kAddressRoom, 1);
    // Quitting returns only after storedOrSaid has run, so the answers given before Q are
    // committed, yet they are not applied to the interface.
    if (!storedOrSaid(io, writes, failed != 0, "The network settings were not stored") || !go) return;
    // This answer decides only whether the interface takes the settings now; they are already
    // stored, and a no does not take them back.
    io.write("\nConfirm network settings (Y/N/Q)?");
    if (readYes(io, 30)) netApplyInterfaceConfig(nv, netGetPrivateConfigData());
}

void showSetupMenu(MenuIo& io) {
    static const char* const lines[] = {" 1 - Network settings", nullptr};
    for (;;) {
        printMenu(io, kFrame50, "\n** SETUP - Please select an option              **", lines,
                  "%d - Return to main menu");
        const int choice = readChoice(io, 10);
        if (choice == 1) showNetworkSetupMenu(io);
        if (choice == kExit) return;
    }
}

}  // namespace console
