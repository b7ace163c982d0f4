#pragma once
// Status LEDs, power-on self-test codes and the instrument-network address switches.
#include <cstdint>

enum LedState { LED_OFF = 0, LED_ON = 1, LED_FLASHING = 2 };

constexpr int QUILLMERE_LED_COUNT = 10;
constexpr int QUILLMERE_LED_FAULT = 1;
constexpr int QUILLMERE_LED_PRIMARY = 6;

void sysQuillmereSetLedState(int led, int state);
// The current state of one LED (LED_OFF, LED_ON or LED_FLASHING); -1 for an index out of range.
int sysQuillmereGetLedState(int led);
void sysQuillmereWriteLedStatus();
int sysQuillmereLedsInit(int priority, int flashPeriodMs);
int sysQuillmereLedTaskExit();
void sysQuillmereLedsShowReset();
void sysQuillmereLedsAllOn();
void sysQuillmereLedsAllOff();
// Index of the LED named exactly "Fault" or "Primary" (the first length bytes of name), or -1.
int sysQuillmereGetLedNumber(const char* name, int length);

struct PostCode {
    int code;
    const char* text;
    const char* failText;  // nullptr where the step cannot fail
};
extern const PostCode sysQuillmerePostCodes[];
extern const int sysQuillmerePostCodeCount;

constexpr int POST_QUICC = 2;
constexpr int POST_PCI = 3;
constexpr int POST_PCI_AUTO_CONFIG = 7;
constexpr int POST_LED = 9;
constexpr int POST_SERIAL = 10;
constexpr int POST_PTI = 27;
constexpr int POST_REDUNDANT = 28;
constexpr int POST_SPI = 29;
constexpr int POST_BACKPLANE_SIZING = 30;
constexpr int POST_BACKPLANE_SIZE = 31;
constexpr int POST_SUBSLOT_TIMING = 32;
constexpr int POST_KVN_ADDRESS = 33;
constexpr int POST_BATTERY = 35;
constexpr int POST_PFI = 36;
constexpr int POST_WATCHDOG = 37;
constexpr int POST_RTC = 38;
constexpr int POST_HW_INIT2_COMPLETE = 39;
constexpr int POST_TSEC1 = 47;
constexpr int POST_COMPLETE = 255;

// Shows the step on the LEDs and prints "POST %d %s\r\n" with code + 128; ok = 0 prints the
// failure and halts the board.
void sysQuillmerePostMessage(int code, int ok, const char* text);
void sysQuillmerePostNowMultithreaded();
// Polled write on the debug serial line.
void sysPrintDebug(const char* text);

void sysQuillmereKvnAddressInit();
std::uint8_t sysQuillmereGetKvnAddress();
int sysQuillmereKvnAddressSwitchesPresent();
