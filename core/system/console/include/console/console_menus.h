#pragma once
// The start-up menus: the system tools menu on the console line, offered for one second (with its
// file and format menus), and the view-only user tools menu on the RS-485 port, run when the
// address switch asks for it. They run on qv_main before the engine starts.
#include <cstdio>

// Offers the menu for one second; returns when it is not entered or left with 99 (also when the
// console's input ends, or there is no console).
void showSerialMenu();
// Counts the seconds down on the console with single keys passing; 1 when the space bar was
// pressed in time, else 0 (also when the input has ended).
int waitForSpaceBar(int seconds);

// Returns at once when bit 0 of the address switches is clear or the port cannot be set up;
// otherwise runs the menu, which ends with a board restart.
void showUserSerialMenu();
// True while the user menu runs.
bool userSerialMenuRunning();

// The working directory of the file menu ("" at power-up: the root of the I/O system).
extern char currentWorkingDir[121];

// Copies a file in 8192-byte pieces; 1, or 0 with the reason on the console (a partial copy stays).
int copyFile(const char* source, const char* destination);
// Prints a file between title lines to stream.
void listTextFile(const char* path, std::FILE* stream);
// Fills the drive that holds the working directory with test files and reads them back, cycle
// after cycle, until a line is typed or the test fails.
void testFileSystemIntegrity();
// Removes the test files from /system and /history.
void removeIntegrityTestFiles();
