/*
 * Simulates a two-point analogue output module: the calibration records in its EEPROM and the chip
 * the host commands through exchange(). Commands set a port's count and whether it drives current,
 * and output() works back from these to the voltage or current at the terminals. Points and ports
 * run in opposite order, point 0 being port 1, so indexes are turned round with 1 - x. The chip's
 * registers are only read here, at the moment a result is asked for.
 */
#include "sim_ao2.h"

#include "base/be.h"
#include "base/module_wire.h"

namespace hw {
namespace {

constexpr double kRefLow[2] = {1000.0, 2.0};
constexpr double kRefHigh[2] = {9000.0, 18.0};
constexpr std::uint16_t kCheckSeed = 0x1234;
constexpr int kBlock = 16, kStride = 120;
// Filter status: the fixed pattern 0x40 in bits 0x60 and the toggle in bit 7.
constexpr std::uint8_t kPattern = 0x40, kToggle = 0x80;
constexpr std::uint32_t kOpenLoopCount = 0x00FFF;
// The chip's output commands in their port 0 form (port 1: + 0x08).
constexpr std::uint8_t kDriveOutput = 0x36;
constexpr std::uint8_t kOutputConfig = 0x26;
constexpr std::uint8_t kPortBit = 0x08;
constexpr std::uint8_t kVWire = 0xB0, kDataReady = 0xB1;  // the two spare pins
constexpr std::uint8_t kReadCount = 0xC0;                 // + the port
constexpr std::uint8_t kPortMode[2] = {0xA3, 0xAB};       // each port's ABD mode register

// The check word is the sum of both values and the seed, modulo 65536, so a record of zeros still
// carries 0x1234.
void storeRecord(std::uint8_t* at, std::uint16_t a, std::uint16_t b) {
    store_be<std::uint16_t>(at, a);
    store_be<std::uint16_t>(at + 2, b);
    store_be<std::uint16_t>(at + 4, static_cast<std::uint16_t>(a + b + kCheckSeed));
}

}  // namespace

SimAo2::SimAo2(std::array<std::uint8_t, 256>& eeprom, bool erased, const std::array<std::uint8_t, 256>& registers)
    : registers_(registers) {
    for (int ch = 0; ch < 2; ++ch) {
        // The blocks start at bytes 16 and 136; each has two factory records, then two zero
        // records, of six bytes each.
        std::uint8_t* block = &eeprom[static_cast<std::size_t>(kBlock + kStride * ch)];
        for (int r = 0; r < 2; ++r) {
            if (!erased) {
                storeRecord(block + 6 * r, kFactory[r][0], kFactory[r][1]);
                storeRecord(block + 12 + 6 * r, 0, 0);
            }
            // Filled even when erased is true, so output() can compute without the EEPROM records.
            auto& points = ports_[static_cast<std::size_t>(1 - ch)].points[static_cast<std::size_t>(r)];
            points = {static_cast<double>(kFactory[r][0]), static_cast<double>(kFactory[r][1])};
        }
    }
}

void SimAo2::reset() {
    for (Port& p : ports_) {
        // The count is kept, but output() reports off until a new one is sent.
        p.driven = false;
        p.current = false;
    }
    toggle_ = {};
}

bool SimAo2::ledLit(int point) const {
    // Data ready lights point 0, the virtual wire point 1.
    return registers_[(point & 1) == 0 ? kDataReady : kVWire] == kPinLit;
}

bool SimAo2::exchange(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    const std::uint8_t command = tx[0];
    const std::size_t port = (command & kPortBit) != 0 ? 1 : 0;
    const std::uint8_t form = static_cast<std::uint8_t>(command & ~kPortBit);
    if (form == kDriveOutput && n >= 3) {  // the count, high byte first
        ports_[port].count = load_be<std::uint16_t>(tx + 1);
        ports_[port].driven = true;
        return true;
    }
    if (form == kOutputConfig && n >= 2) {  // Dout selects current
        ports_[port].current = (tx[1] & 0x02) != 0;
        return true;
    }
    // This command carries its port in bit 0, not in kPortBit.
    if ((command & 0xF8) == kReadCount && n == 4) {
        const std::size_t p = command & 1u;
        // Flipped on each read, so two reads in a row differ even when the count is the same.
        toggle_[p] ^= kToggle;
        // open_ and garble_ go by point, ports_ by port. An open loop shows only on a current
        // output.
        const std::uint32_t count = ports_[p].current && open_[1 - p] ? kOpenLoopCount : 0;
        rx[1] = static_cast<std::uint8_t>(count);
        rx[2] = static_cast<std::uint8_t>(count >> 8);
        rx[3] = static_cast<std::uint8_t>((count >> 16 & 0x0F) | kPattern | toggle_[p]);
        if (garble_[1 - p] > 0) {
            --garble_[1 - p];
            rx[3] = static_cast<std::uint8_t>(rx[3] ^ 0x60);  // the fixed pattern broken
        }
        return true;
    }
    return false;
}

AnalogueOutput SimAo2::output(int point) const {
    const std::size_t port = static_cast<std::size_t>(1 - (point & 1));
    const Port& p = ports_[port];
    AnalogueOutput out;
    out.on = p.driven && (registers_[kPortMode[port]] & 0x0F) == module_wire::kFilterPortOutputMode;
    out.milliamps = p.current;
    out.count = p.count;
    if (!out.on) return out;
    const std::size_t r = p.current ? 1 : 0;
    const double a = p.points[r][0], b = p.points[r][1];
    // A straight line through the two calibration points: a count halfway between them gives 5000
    // mV or 10 mA.
    out.value = kRefLow[r] + (p.count - a) * (kRefHigh[r] - kRefLow[r]) / (b - a);
    if (p.current && out.value < 0.0) out.value = 0.0;  // a current output only sources current
    return out;
}

// Moves only the points output() uses, not the EEPROM records, so the same count then gives
// another output. The two points must stay apart, as output() divides by their difference.
void SimAo2::drift(int point, bool milliamps, int lowCounts, int highCounts) {
    auto& pts = ports_[static_cast<std::size_t>(1 - (point & 1))].points[milliamps ? 1 : 0];
    pts[0] += lowCounts;
    pts[1] += highCounts;
}

}  // namespace hw
