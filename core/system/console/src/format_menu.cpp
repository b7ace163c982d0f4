// The format menu: drives, requests acted on later in the start-up, default security and the
// factory clear.
#include <algorithm>

#include "board/flash_drives.h"
#include "board/watchdog.h"
#include "flashvol/flash_vol.h"
#include "instrument/instrument.h"
#include "kernel/kernel.h"
#include "menus.h"
#include "nvmem/fram.h"
#include "nvol/fram_locations.h"
#include "nvol/nvol.h"
#include "nvol/own_writes.h"
#include "usertable/security_startup.h"

namespace console {
namespace {

// taskDelay counts clock ticks: at a rate of 60 a second, 2 seconds are 120 ticks.
void waitSeconds(int seconds) { taskDelay(seconds * sysClkRateGet()); }

void restartNow() { sysQuillmereWatchdogResetNow(); }

// Returns to the menu on the first step that fails; the board restarts when all have been done.
void virginizeProduct(MenuIo& io) {
    io.write("\n** The product will reset automatically on completion, DO NOT REMOVE POWER! **\n");
    io.write("Clearing MAC address..\n");
    static const std::uint8_t erased[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    writeMACAddress(erased);
    waitSeconds(2);
    // Success is judged by reading the address back; a failed check returns before the FRAM and
    // the history drive are touched.
    const std::uint8_t* mac = getMACAddress();
    if (!std::all_of(mac, mac + 4, [](std::uint8_t b) { return b == 0xFF; })) {
        io.write("Failed to erase MAC address from FLASH\n");
        return;
    }
    io.write("Clearing Database Revision in FRAM..\n");
    const u16 zero = 0;
    nvol_store_db_rev_in_fram(&zero);
    waitSeconds(2);
    // Both bytes must be 0, so the byte order of the stored revision does not matter here; a null
    // result counts as a failure too.
    const u8* revision = fram_n_byte_read(0, NVOL_FRAM_DB_REVISION, 2);
    if (revision == nullptr || revision[0] != 0 || revision[1] != 0) {
        io.write("Failed to erase database revision from FRAM\n");
        return;
    }
    io.write("Removing Application and all associated files..\n");
    if (eraseFlashDrive(FLASH_DRIVE_HISTORY) != 0) return;
    io.write("\n** THIS PRODUCT IS NOW A VIRGIN **\n");
    waitSeconds(2);
    restartNow();
}

struct FormatChoice {
    const char* line;
    const char* question;
};

// An entry's place is its choice number less one, and it must agree with the number in the text
// and with the case in act. showFormatMenu takes its list and its upper limit from the size of
// this table.
constexpr FormatChoice kChoices[] = {
    {" 1 - Format all flash drives (exluding history)",
     "\nAre you SURE you want erase all flash? Only bootrom will remain intact! Y/N: "},
    {" 2 - Format history drive only", "\nAre you sure you want to format the HISTORY drive? Y/N: "},
    {" 3 - Format E2 (coldstart)", "\nAre you sure you want to format (coldstart) E2? Y/N: "},
    {" 4 - Format DB Revision (FRAM)", "\nAre you sure you want to format (clear) database revision? Y/N: "},
    {" 5 - Virginize Product",
     "\nAre you SURE you want to virginize this product ?, PRODUCT WILL HAVE TO GO THROUGH DOWNLOAD STATION, "
     "CONTINUE WITH EXTREME CAUTION! Y/N: "},
    {" 6 - Default security", "\nAre you sure you want to default security? Y/N: "},
};

// Runs only after a yes to the choice's question. Choice 1 formats its drives at once, while 2, 3
// and 4 only leave a request behind.
void act(MenuIo& io, int choice) {
    switch (choice) {
        case 1:
            formatFlashDrive(FLASH_DRIVE_STARTUP);
            formatFlashDrive(FLASH_DRIVE_SYSTEM);
            io.write("\nSystem about to restart..");
            // Without the pause the restart would follow the message at once.
            waitSeconds(2);
            restartNow();
            break;
        case 2:
            io.write("\nThe HISTORY drive will format after you exit the tools menus..\n");
            hffsFormatReqd = -1;
            break;
        case 3: {
            io.write("\nThe E2 will be formatted on exit of the serial tools menu..\n");
            // Made before the request is set, so that the write comes after it; storedOrSaid then
            // uses it to tell whether the change reached the host's disk.
            const nvol::OwnWrites request;
            instrument_set_clear_memory();
            storedOrSaid(io, request, false, "The format request was not stored");
            waitSeconds(1);
            break;
        }
        case 4:
            io.write("\nThe database revision will be formatted on exit of the serial tools menu..\n");
            g_clear_fram_db_rev.store(1);
            break;
        case 5: virginizeProduct(io); break;
        case 6:
            io.write("\nDefaulting security..\n");
            debug_default_security();
            break;
        default: break;
    }
}

}  // namespace

void showFormatMenu(MenuIo& io) {
    // The one slot beyond the choices stays null and ends the list, since printMenu is given no
    // count.
    const char* lines[std::size(kChoices) + 1] = {};
    for (std::size_t i = 0; i < std::size(kChoices); ++i) lines[i] = kChoices[i].line;
    for (;;) {
        printMenu(io, kFrame49, "\n** FORMAT MENU - Please select an option       **", lines,
                  "%d - Return to main menu");
        const int choice = readChoice(io, 10);
        if (choice == kExit) return;
        // Has to stay ahead of the table lookup: text that is no number reads as 0, which would
        // give index -1.
        if (choice < 1 || choice > static_cast<int>(std::size(kChoices))) continue;
        io.write(kChoices[choice - 1].question);
        // The end of the input counts as a no here, and the next readChoice then gives 99 and
        // leaves the menu.
        if (readYes(io, 10)) act(io, choice);
    }
}

}  // namespace console
