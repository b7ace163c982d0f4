// The system tools menu on the console line: the space-bar window, the main menu, the task and
// clock monitors and setting the clock.
#include <cstdlib>
#include <string>

#include "console/console_menus.h"
#include "ios/serial_dev.h"
#include "kernel/kernel.h"
#include "menus.h"
#include "network/network.h"
#include "nvol/own_writes.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace console {

// Runs the console's tools menu and supplies the helpers that the other menus share.
// showSerialMenu opens the console device, gives the operator a one-second spaceBarWindow and
// enters showMainMenu only on a space; otherwise it returns to its caller. The same window paces
// monitorTasks and backs waitForSpaceBar. It switches the device options for the countdown and
// sets the terminal options again before returning, so line input works afterwards.
Key spaceBarWindow(MenuIo& io, int seconds) {
    io.setOptions(0x0F);
    io.print("\n %1d.", seconds);
    const int rate = sysClkRateGet();
    const std::uint32_t start = tickGet();
    int shown = seconds;
    Key key = Key::None;
    for (;;) {
        for (const char c : io.readWaiting()) {
            // The top bit is masked off before the comparison, so a space that arrives as 0xA0
            // still counts: 0xA0 & 0x7F is 0x20.
            if ((c & 0x7F) == ' ') key = Key::Space;
        }
        // The end of input is looked at only when no space was found, so a space that arrives just
        // before the end still wins.
        if (key == Key::None && io.atEnd()) key = Key::Ended;
        if (key != Key::None) break;
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
        // 0x00000010 it is 32 ticks. The division drops the started second.
        const int elapsed = static_cast<int>((tickGet() - start) / static_cast<std::uint32_t>(rate));
        while (shown > seconds - elapsed && shown > 0) io.print("%1d.", --shown);
        if (elapsed >= seconds) break;
        // Sleeps between polls so that lower-priority tasks can run during the countdown.
        taskDelay(2);
    }
    io.setOptions(ios::kOptTerminal);
    return key;
}

// The lines array must end with a null pointer, and exitLine is itself a format whose one %d
// receives kExit.
void printMenu(MenuIo& io, const char* frame, const char* title, const char* const* lines, const char* exitLine) {
    io.write(frame);
    io.write(title);
    io.write(frame);
    for (const char* const* line = lines; *line != nullptr; ++line) io.print("\n%s", *line);
    io.write("\n");
    io.print(exitLine, kExit);
    io.write("\n\n->");
}

// The menus run before the engine: the storage task does not commit yet, so they sync themselves.
bool storedOrSaid(MenuIo& io, const nvol::OwnWrites& writes, bool failed, const char* refusal) {
    // A failed write skips the commit altogether and goes straight to the undo; true means that
    // every write was accepted and committed.
    if (!failed && writes.committedBeforeTheEngine()) return true;
    writes.undo();  // refused: not in force either
    io.print("\n%s: the instrument's storage failed\n", refusal);
    return false;
}

namespace {

// Only the space bar (or the end of the input) stops the listing.
void monitorTasks(MenuIo& io) {
    io.write(kFrame50);
    io.write("\n** TASK MONITOR - Press any key to stop       **");
    io.write(kFrame50);
    for (;;) {
        // The window comes first, so the first listing appears after five seconds and each later
        // one follows another countdown.
        if (spaceBarWindow(io, 5) != Key::None) return;
        io.write("\n");
        netPrintAllTasks(io.stream());
        // Pushes the listing out before the next countdown starts writing.
        std::fflush(io.stream());
    }
}

void monitorRealTimeClock(MenuIo& io) { scrollRealTimeClock(io, "\nPress return to continue\n"); }

struct ClockField {
    const char* name;
    int low;
    int high;
};

// An empty or out-of-range answer keeps the field; a date the month does not have keeps the clock.
void setRealTimeClock(MenuIo& io) {
    BrokenDownTime t{};
    read_from_rtc(t);
    // The order must match fields below and the assignments after the loop. The clock counts
    // months from 0, so December is read as 11, offered as 12 and written back as 11.
    int values[6] = {t.hour, t.minute, t.second, t.day, t.month + 1, t.year};
    static const ClockField fields[6] = {{"hour", 0, 23},         {"minute", 0, 59}, {"second", 0, 59},
                                         {"day of month", 1, 31}, {"month", 1, 12},  {"year", 2000, 2099}};
    io.write("\n");
    for (int i = 0; i < 6; ++i) {
        io.print("Enter %s (Return to leave at %hu): ", fields[i].name, static_cast<unsigned short>(values[i]));
        const std::optional<std::string> answer = io.readLine(10);
        if (!answer || answer->empty()) continue;
        char* end = nullptr;
        const long v = std::strtol(answer->c_str(), &end, 10);
        // The end pointer tells a typed 0 from text without digits: strtol returns 0 for "abc"
        // too, which would otherwise set the hour to midnight. Trailing text is ignored, so "12x"
        // gives 12.
        if (end != answer->c_str() && v >= fields[i].low && v <= fields[i].high) values[i] = static_cast<int>(v);
    }
    t.hour = static_cast<u8>(values[0]);
    t.minute = static_cast<u8>(values[1]);
    t.second = static_cast<u8>(values[2]);
    t.day = static_cast<u8>(values[3]);
    t.month = static_cast<u8>(values[4] - 1);
    t.year = static_cast<i16>(values[5]);
    // The loop checks each field alone, so day 31 and month 2 both pass; the combination is judged
    // here.
    if (write_to_rtc(t) < 0) {
        io.print("\n%02d/%02d/%04d is not a date: the clock is left as it was\n", values[3], values[4], values[5]);
    }
}

void showMainMenu(MenuIo& io) {
    static const char* const lines[] = {
        " 1 - Monitor Tasks",    " 2 - Monitor real time clock", " 3 - Set real time clock", " 4 - File sub menu..",
        " 5 - Setup sub menu..", " 6 - Install sub menu..",      " 7 - Format sub menu..",   nullptr};
    for (;;) {
        printMenu(io, kFrame49, "\n** SYSTEM TOOLS MENU - Please select an option **", lines,
                  "%d - Start application (EXIT)");
        switch (readChoice(io, 100)) {
            case 1: monitorTasks(io); break;
            case 2: monitorRealTimeClock(io); break;
            case 3: setRealTimeClock(io); break;
            case 4: showFileMenu(io); break;
            case 5: showSetupMenu(io); break;
            case 7: showFormatMenu(io); break;
            case kExit: return;
            default: break;
        }
    }
}

}  // namespace

}  // namespace console

int waitForSpaceBar(int seconds) {
    console::MenuIo io(ios::kConsoleDevice);
    // A timeout, the end of the input and a console that did not open all give 0.
    return io.ok() && console::spaceBarWindow(io, seconds) == console::Key::Space ? 1 : 0;
}

void showSerialMenu() {
    console::MenuIo io(ios::kConsoleDevice);
    if (!io.ok()) return;
    io.write("\nPRESS SPACE BAR TO ENTER TOOLS MENU...");
    // Returning, from here or from the menu's exit choice, is what lets the caller carry on.
    if (console::spaceBarWindow(io, 1) != console::Key::Space) return;
    console::showMainMenu(io);
}
