// Parameters that may be written in operation although they are stored in the EEPROM area: the
// start-up storage check warns about every other such parameter outside the runtime table.
#include "dbstart/safe_parameters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>

namespace {

struct SafeRow {
    u8 first_class;
    u8 last_class;  // rows of the sixteen I/O module classes name them as a range
    u8 subclass;
    u64 parameters;  // bit p: parameter p
};

constexpr u64 params(std::initializer_list<u8> list) {
    u64 mask = 0;
    for (u8 p : list) mask |= u64{1} << p;
    return mask;
}
constexpr u64 range(u8 first, u8 last) {
    u64 mask = 0;
    for (u8 p = first; p <= last; ++p) mask |= u64{1} << p;
    return mask;
}

constexpr u8 kIoFirst = 0x8E;
constexpr u8 kIoLast = 0x9D;
constexpr u64 kIoAlarm = params({3, 4, 6, 7, 8, 9, 10, 19});
constexpr u64 kChannelAlarm = params({3, 4, 7, 8, 9, 10});

constexpr SafeRow kRows[] = {
    {0x00, 0x00, 0, params({5})},                                       // Timer: Trigger In
    {0x04, 0x04, 0, params({0, 1, 2, 3, 10})},                          // AnOper
    {kIoFirst, kIoLast, 1, params({31})},                               // io_module: Fallback PV
    {kIoFirst, kIoLast, 3, kIoAlarm},                                   // io_module: Alarm1
    {kIoFirst, kIoLast, 4, kIoAlarm},                                   // io_module: Alarm2
    {0xCD, 0xCD, 0, range(0, 7)},                                       // bcdinput
    {0xCF, 0xCF, 0, range(2, 12)},                                      // answitch
    {0xD3, 0xD3, 0, params({1, 2})},                                    // logicoper
    {0xD4, 0xD4, 0, params({1, 12}) | range(3, 10)},                    // digoper
    {0xD5, 0xD5, 0, params({0, 1})},                                    // usrval
    {0xD6, 0xD6, 0, params({2, 6, 7})},                                 // humidity
    {0xDA, 0xDA, 0, params({0, 1, 2, 18, 19, 32, 34}) | range(4, 12)},  // carbon
    {0xDA, 0xDA, 1, params({0, 2, 4, 6, 8})},                           // carbon: Gas References
    {0xDA, 0xDA, 2, params({0, 1, 2, 3, 8, 10})},                       // carbon: Clean
    {0xE6, 0xE6, 3, kChannelAlarm},                                     // virtualchan: Alarm1
    {0xE6, 0xE6, 4, kChannelAlarm},                                     // virtualchan: Alarm2
    {0xEA, 0xEA, 2, params({21})},                                      // network: Archiving Period
    {0xF0, 0xF0, 0, params({6, 7, 13, 44}) | range(1, 4)},              // Steriliser
    {0xF1, 0xF1, 0, range(18, 27)},                                     // batch
    {0xF2, 0xF2, 0, params({1, 2, 4, 5, 6})},                           // Saturated_steam
    {0xF3, 0xF3, 0, params({9, 10, 11}) | range(1, 5)},                 // mass_flow
    {0xF7, 0xF7, 1, params({0, 13})},                                   // ModbusDevice: Main
    {0xF7, 0xF7, 3, params({6, 8, 17, 21})},                            // ModbusDevice: Data
    {0xF8, 0xF8, 1, params({22}) | range(7, 17)},                       // EthernetIP: Main
};

constexpr std::size_t count_addresses() {
    std::size_t n = 0;
    for (const SafeRow& row : kRows)
        n += static_cast<std::size_t>(std::popcount(row.parameters)) * (row.last_class - row.first_class + 1u);
    return n;
}

constexpr std::size_t kSafeCount = 403;
static_assert(count_addresses() == kSafeCount);

// Every listed address with instance 0, in numeric order.
constexpr std::array<CISP, kSafeCount> build_addresses() {
    std::array<CISP, kSafeCount> out{};
    std::size_t n = 0;
    for (const SafeRow& row : kRows) {
        for (unsigned cls = row.first_class; cls <= row.last_class; ++cls) {
            for (u8 p = 0; p < 64; ++p) {
                if ((row.parameters >> p & 1u) != 0) out[n++] = make_cisp(static_cast<u8>(cls), 0, row.subclass, p);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

constexpr std::array<CISP, kSafeCount> kSafeAddresses = build_addresses();

constexpr u8 kGroupClass = 0xE7;
constexpr u8 kGroupNotes = 4;
constexpr u8 kInstrumentClass = 0xE8;

bool whole_subclass_is_safe(u8 cls, u8 subclass) {
    if (cls == kGroupClass) return subclass == kGroupNotes;
    // Vis, Input Adjust, Output Adjust and the two eight-channel input-adjust views.
    return subclass == 6 || subclass == 8 || subclass == 9 || subclass == 12 || subclass == 13;
}

}  // namespace

bool is_safe_parameter(CISP cisp) {
    const u8 cls = cisp_class(cisp);
    if (cls == kGroupClass || cls == kInstrumentClass) return whole_subclass_is_safe(cls, cisp_subclass(cisp));
    return std::binary_search(kSafeAddresses.begin(), kSafeAddresses.end(), cisp_with_instance(cisp, 0));
}
