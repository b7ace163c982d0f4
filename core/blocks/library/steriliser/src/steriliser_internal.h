#pragma once
// What the steriliser block's files share.
#include "base/be.h"
#include "base/types.h"
#include "blockgen/Steriliser.h"

namespace steriliser_block {

enum CycleState : u8 {
    kWaitStart = 0,
    kWaiting = 1,
    kEquilibration = 2,
    kSterilising = 3,
    kPassed = 4,
    kFailed = 5,
    kAborted = 6,
    kTestCycle = 7,
    kEndOfCycle = 8,
};

enum InputType : u8 {
    kOff = 0,
    kThermocouple = 1,
    kRisingPressure = 2,
    kFallingPressure = 3,
    kRiseAirDetect = 4,
    kFallAirDetect = 5,
};

inline constexpr u8 kInputs = 4;
inline constexpr u8 kAboveBand = 1, kBelowBand = 2, kShortOfTarget = 4, kInvalid = 8;
inline constexpr u8 kDisplayInOrder = 0, kDisplayFailing = 1, kDisplayNotAtTarget = 2, kDisplayOff = 3;
inline constexpr u8 kSourceBlock = 0;

inline Steriliser_ram_t& ram_of(u8* ram) { return *reinterpret_cast<Steriliser_ram_t*>(ram); }
inline Steriliser_nv_t& nv_of(u8* nv) { return *reinterpret_cast<Steriliser_nv_t*>(nv); }

// PV n and its status.
f32 pv(const Steriliser_nv_t& n, u8 input);
u8 pv_status(const Steriliser_nv_t& n, u8 input);

// Adds ms (may be negative) to a counter, kept within the i32 range.
void add_ms(bei32& counter, f64 ms);

// Input tests: before sterilising (Waiting, Equilibration) and while sterilising (Sterilising,
// Passed; display states kept in Passed). dt in ms.
void test_before(Steriliser_ram_t& r, const Steriliser_nv_t& n, u8 state);
void test_sterilising(Steriliser_ram_t& r, const Steriliser_nv_t& n, f64 dt, bool keepDisplay);
// One message per failing input, chosen by its first bit in the order 2, 1, 4, 8.
void send_failures(const Steriliser_ram_t& r, const Steriliser_nv_t& n);
// F0 of one step of elapsedTicks.
void update_f0(Steriliser_ram_t& r, const Steriliser_nv_t& n, f64 elapsedTicks);
// The 121 and 134 degree cycle set-ups; only changed fields are written.
void setup_121(Steriliser_nv_t& n);
void setup_134(Steriliser_nv_t& n);

// A message to every recording group: the dictionary text, and " (cycle)" when cycle is given.
void send_text(i16 textId);
void send_text_with_cycle(i16 textId, i32 cycle);

}  // namespace steriliser_block
