#pragma once
// The group-dependent part of the .uhh format: the value layout given by the header block, the
// per-value, per-point and per-alarm state that writer and reader keep alike, and the records
// that work against it: samples (compressed), reference records and alarm records.
#include <array>
#include <span>
#include <vector>

#include "history/uhh_records.h"

namespace history {

struct UhhPointLayout {
    UhhStorage storage;
    f64 offset = 0;
};

struct UhhLayout {
    std::vector<UhhPointLayout> points;

    static UhhLayout from(const std::vector<UhhPointHeader>& headers);
    std::size_t valueCount() const;
    std::size_t alarmCount() const { return points.size() * kAlarmsPerPoint; }
    bool valid() const;  // every storage byte usable
};

// One value as the engine supplies it (value, status, point state; the point state of the second
// value of a min/max pair is not used).
struct UhhValueIn {
    f64 value = 0;
    u8 status = 0;
    u8 pointState = 0;
};

// The last recorded state of a group.
struct UhhGroupState {
    std::vector<std::array<u8, 8>> values;  // stored leading bytes, zero after them
    std::vector<u8> statuses;
    std::vector<u8> pointStates;
    std::vector<u8> alarms;  // 2-bit states
    f64 lastSampleTime = 0;  // relative
    f64 interval = 1;

    void reset(const UhhLayout& layout);
    // The value a reader forms from the stored bytes, the point's offset taken off.
    f64 value(const UhhLayout& layout, std::size_t valueIndex) const;
};

// Stored leading bytes of a value for a point (value + offset, float32 unless stored as float64).
std::array<u8, 8> uhhStoredImage(const UhhPointLayout& point, f64 value);

// Sets the state from supplied values (every value of the layout) as the first reference record
// of a file shows them.
void uhhLoadState(const UhhLayout& layout, std::span<const UhhValueIn> values, UhhGroupState* state);

// A sample record against the state, which then holds the new values.
void encodeSample(UhhEncoder& e, const UhhLayout& layout, std::span<const UhhValueIn> values, UhhGroupState* state);
bool decodeSampleFields(UhhReader& r, const UhhLayout& layout, UhhGroupState* state);

struct UhhReference {  // 274
    u32 back = 0;
    f64 time = 0;  // relative
    f64 interval = 0;
    f64 sinceLast = 0;
    bool operator==(const UhhReference&) const = default;
};
void encodeReference(UhhEncoder& e, const UhhLayout& layout, const UhhReference& r, const UhhGroupState& state);
// Reads the record into r and the state.
bool decodeReferenceFields(UhhReader& r, const UhhLayout& layout, UhhReference* out, UhhGroupState* state);

// Alarm record for new 2-bit states of every alarm: nothing when none changed, 276 + x for one,
// 275 for more. Answers whether a record was written; the state holds the new states.
bool encodeAlarms(UhhEncoder& e, f64 time, std::span<const u8> states, UhhGroupState* state);
// Fields of 275: the time and every alarm's XOR (applied to the state).
bool decodeAlarmStatFields(UhhReader& r, const UhhLayout& layout, f64* time, UhhGroupState* state);

}  // namespace history
