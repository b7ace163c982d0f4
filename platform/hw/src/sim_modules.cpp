// The plug-in modules' side of the backplane wire protocol.
#include "hw/sim_modules.h"

#include <algorithm>
#include <cstring>

#include "base/be.h"
#include "base/module_wire.h"
#include "kernel/clock.h"
#include "sim_ai8.h"
#include "sim_ao2.h"
#include "sim_frequency.h"
#include "sim_slow_di.h"
#include "sim_slow_do.h"

namespace hw {
namespace {

using namespace module_wire;

// EEPROM commands (the standard serial-EEPROM set) and its status bits.
constexpr std::uint8_t kEeWrsr = 0x01;
constexpr std::uint8_t kEeWrite = 0x02;
constexpr std::uint8_t kEeRead = 0x03;
constexpr std::uint8_t kEeWrdi = 0x04;
constexpr std::uint8_t kEeRdsr = 0x05;
constexpr std::uint8_t kEeWren = 0x06;
constexpr std::uint8_t kEeWriteEnableLatch = 0x02;
constexpr std::uint8_t kEeBlockProtect = 0x0C;
constexpr int kEePage = 4;

constexpr std::uint8_t kIdentAi2 = 64;
constexpr std::uint8_t kIdentAi4 = 69;
constexpr std::uint8_t kIdentZi = 66;
constexpr std::uint8_t kIdentAi3 = 67;
constexpr std::uint8_t kFilterConfig = 0x84;  // the milliamp module's filter configuration: channel 1's input
constexpr std::uint8_t kIdentAo2 = 80;
constexpr std::uint8_t kDsmChannel0 = 0x25;
constexpr std::uint8_t kDsmChannel1 = 0x2D;
// Filter status bits: the data-ready toggle, the fixed pattern 0x40 in bits 0x60, saturation.
constexpr std::uint8_t kStatusToggle = 0x80;
constexpr std::uint8_t kStatusPattern = 0x40;
constexpr std::uint8_t kStatusGarbled = 0x20;
constexpr std::uint8_t kStatusSaturated = 0x10;

// Module kinds by identification byte: which controller sits behind chip select 0xA.
SimModule::Controller controllerOf(std::uint8_t ident) {
    using C = SimModule::Controller;
    if (ident >= 1 && ident <= 15) return C::DigitalInput;
    if (ident == 16 || ident == 17 || ident == 32) return C::DigitalOutput4;
    if (ident == 21) return C::DigitalOutput8;
    if (ident == 22) return C::DigitalOutput16;
    if (ident == 34) return C::Relay8;
    if (ident >= 70 && ident <= 73) return C::Ai8;
    if (ident >= 64 && ident <= 95) return C::FilterChip;
    if (ident == 96) return C::Frequency;
    return C::None;
}

std::uint8_t complementCheck(std::uint8_t b, std::uint8_t addend) { return static_cast<std::uint8_t>(~b + addend); }

std::uint8_t xorAll(const std::uint8_t* p, int n) {
    std::uint8_t x = 0;
    for (int i = 0; i < n; ++i) x ^= p[i];
    return x;
}

std::uint8_t sumAll(std::uint8_t seed, const std::uint8_t* p, int n) {
    unsigned s = seed;
    for (int i = 0; i < n; ++i) s += p[i];
    return static_cast<std::uint8_t>(s);
}

// First protected address of each block-protect setting (the whole array is 256 bytes).
int firstProtected(std::uint8_t status) {
    static constexpr int kFrom[] = {256, 192, 128, 0};
    return kFrom[(status & kEeBlockProtect) >> 2];
}

}  // namespace

SimModule::SimModule(const ModuleConfig& config)
    : controller_(controllerOf(config.ident)), inputs_(config.inputs), count_(config.count) {
    eeprom_.fill(0xFF);
    eeprom_[0] = config.ident;
    eeprom_[1] = config.version;
    channelWords_.fill(0xE000);
    ident_ = config.ident;
    factoryErased_ = config.calibrationErased;
    serial_ = config.serial;
    analogue_ = (config.ident == kIdentAi2 || config.ident == kIdentAi4 || config.ident == kIdentZi ||
                 config.ident == kIdentAi3) &&
                config.count == 0;
    if (analogue_) {
        setAnalogue(config.points, config.terminalC);
        writeFactoryCalibration(config.calibrationErased);
    }
    if (controller_ == Controller::Ai8) {
        ai8_ = std::make_unique<SimAi8>();
        setAnalogue(config.points, config.terminalC);
    }
    if (config.ident == kIdentAo2) {
        ao2_ = std::make_unique<SimAo2>(eeprom_, config.calibrationErased, filterRegisters_);
        setAnalogue(config.points, config.terminalC);
    }
    // The small input modules (DI4, DI8, DI6) debounce in the module.
    if (config.ident == 1 || (config.ident >= 4 && config.ident <= 7)) {
        slowInputs_ = std::make_unique<SimSlowInputs>(static_cast<std::uint8_t>(config.inputs));
    }
    if (controller_ == Controller::DigitalOutput4) slowOutputs_ = std::make_unique<SimSlowOutputs>();
    if (controller_ == Controller::Frequency) {
        frequency_ = std::make_unique<SimFrequency>(config.frequency, config.count, kernel::clockNowNs());
    }
}

SimModule::~SimModule() = default;

void SimModule::setFrequency(int point, const FrequencySignal& signal) {
    if (frequency_) frequency_->setSignal(point, signal, kernel::clockNowNs());
}

void SimModule::setFrequencyReport(int code) {
    if (frequency_) frequency_->setReport(code);
}

void SimModule::setFrequencyInputKind(int point, int kind) {
    if (frequency_) frequency_->setInputKind(point, kind);
}

void SimModule::setInputs(std::uint32_t inputs) {
    inputs_ = inputs;
    if (slowInputs_) slowInputs_->setInputs(static_cast<std::uint8_t>(inputs), kernel::clockNowNs());
}

AnalogueOutput SimModule::analogueOutput(int point) const { return ao2_ ? ao2_->output(point) : AnalogueOutput{}; }

void SimModule::garbleOutputReplies(int point, int n) {
    if (ao2_) ao2_->garble(point, n);
}

std::uint8_t SimModule::inputDebounce(int input) const { return slowInputs_ ? slowInputs_->debounceTime(input) : 0; }

std::vector<Ai8Frame> SimModule::ai8Steps() const { return ai8_ ? ai8_->steps() : std::vector<Ai8Frame>{}; }

bool SimModule::outputLedLit(int point) const { return ao2_ && ao2_->ledLit(point); }

void SimModule::driftOutput(int point, bool milliamps, int lowCounts, int highCounts) {
    if (ao2_) ao2_->drift(point, milliamps, lowCounts, highCounts);
}

void SimModule::setAnalogue(const std::array<AnalogueSignal, 8>& points, double terminalC) {
    points_ = points;
    terminalC_ = terminalC;
    if (ao2_) {
        for (int p = 0; p < 2; ++p)
            ao2_->setOpen(p, points[static_cast<std::size_t>(p)].kind == AnalogueSignal::Kind::Open);
    }
}

void SimModule::loadEepromImage(const std::array<std::uint8_t, 256>& image) {
    // The identification bytes belong to the module fitted, not to the file.
    const std::uint8_t ident = eeprom_[0], version = eeprom_[1];
    eeprom_ = image;
    eeprom_[0] = ident;
    eeprom_[1] = version;
}

// The factory's table in both channels' active and defaults blocks: two counts per calibration
// range, each the sum of 200 readings of its reference at the gain the range is measured with.
void SimModule::writeFactoryCalibration(bool erased) {
    if (ident_ == kIdentAi3) {
        // Per point an 80-byte block: the active entry at its start, the defaults 40 bytes on.
        const double perMa = analogue::kMilliampInputOhm * analogue::countsPerMillivolt(analogue::kMilliampGain);
        for (int p = 0; p < 3; ++p) {
            for (const int base : {16 + 80 * p, 56 + 80 * p}) {
                const std::uint32_t low =
                    erased ? 0xFFFFFFFF : analogue::calibrationWord(analogue::kMilliampZeroOffset + 4.0 * perMa);
                const std::uint32_t high =
                    erased ? 0xFFFFFFFF : analogue::calibrationWord(analogue::kMilliampZeroOffset + 16.0 * perMa);
                store_be<std::uint32_t>(&eeprom_[static_cast<std::size_t>(base)], low);
                store_be<std::uint32_t>(&eeprom_[static_cast<std::size_t>(base + 4)], high);
            }
        }
        return;
    }
    struct Range {
        bool resistance;
        double low, high;
        std::uint8_t gain;
    };
    static constexpr Range kRanges[] = {
        {false, 2000.0, 8000.0, 0}, {false, 20.0, 80.0, 5},    {false, 800.0, 1200.0, 2},
        {true, 200.0, 400.0, 5},    {true, 1200.0, 4800.0, 2},
    };
    for (int ch = 0; ch < 2; ++ch) {
        for (int r = 0; r < 5; ++r) {
            const Range& range = kRanges[r];
            for (const int base : {16, 72}) {
                const int address = base + 120 * ch + 8 * r;
                const std::uint32_t low =
                    erased ? 0xFFFFFFFF : analogue::factoryWord(range.resistance, range.low, range.gain);
                const std::uint32_t high =
                    erased ? 0xFFFFFFFF : analogue::factoryWord(range.resistance, range.high, range.gain);
                store_be<std::uint32_t>(&eeprom_[static_cast<std::size_t>(address)], low);
                store_be<std::uint32_t>(&eeprom_[static_cast<std::size_t>(address + 4)], high);
            }
        }
    }
}

void SimModule::reset() {
    ++resets_;
    powerLost();
}

void SimModule::powerLost() {
    if (ao2_) ao2_->reset();
    if (slowInputs_) slowInputs_->reset(kernel::clockNowNs());
    status_ = static_cast<std::uint8_t>(status_ & kEeBlockProtect);  // the protect bits are non-volatile
    if (slowOutputs_) slowOutputs_->reset();
    if (frequency_) frequency_->reset(kernel::clockNowNs());
    if (ai8_) ai8_->reset();
    driveOutputs(0);
    channelWords_.fill(0xE000);
    lastFastTx_ = 0xF0;
    filterRegisters_.fill(0);  // the filter chip's power-on values
    converting_ = {};          // the modulators' settings and data-ready toggles are the chip's too
    written_ = {};
    toggle_ = {};
}

void SimModule::exchange(std::uint8_t chip, const Line& line, const std::uint8_t* tx, std::uint8_t* rx, int n) {
    std::fill(rx, rx + n, static_cast<std::uint8_t>(0));
    switch (chip >> 2) {
        case 0: reset(); break;
        case 1:  // LED and expander chips: they only listen; a latch keeps its data, not its direction
            if (n == 1 || (n == 2 && (tx[0] & 0xF0) == 0x10)) led_ = tx[n - 1];
            break;
        case 2: controllerExchange(tx, rx, n); break;
        default: eepromExchange(line, tx, rx, n); break;
    }
}

void SimModule::eepromExchange(const Line& line, const std::uint8_t* tx, std::uint8_t* rx, int n) {
    if (n < 1) return;
    // On the asynchronous line the command and address arrive with their bits reversed; data
    // characters travel as they stand.
    auto code = [&](int i) { return line.sci ? reverseBits(tx[i]) : tx[i]; };
    const std::uint8_t command = code(0);
    const bool enabled = (status_ & kEeWriteEnableLatch) != 0;
    switch (command) {
        case kEeRead:
            if (n < 2) return;
            for (int i = 2; i < n; ++i) rx[i] = eeprom_[static_cast<std::uint8_t>(code(1) + i - 2)];
            // The eight-channel module answers its process word in the read's first two characters.
            if (ai8_) store_be<std::uint16_t>(rx, ai8_->processWord());
            break;
        case kEeRdsr:
            if (n >= 2) rx[1] = status_;
            break;
        case kEeWren: status_ |= kEeWriteEnableLatch; break;
        case kEeWrdi: status_ = static_cast<std::uint8_t>(status_ & ~kEeWriteEnableLatch); break;
        case kEeWrite: {
            if (n < 3 || !enabled) return;
            const std::uint8_t start = code(1);
            const int page = start & ~(kEePage - 1);
            for (int i = 2; i < n; ++i) {
                // Addresses wrap within the page, as the chip does.
                const int address = page + ((start + i - 2) & (kEePage - 1));
                if (address < firstProtected(status_)) eeprom_[static_cast<std::size_t>(address)] = tx[i];
            }
            ++eepromWrites_;
            status_ = static_cast<std::uint8_t>(status_ & ~kEeWriteEnableLatch);
            break;
        }
        case kEeWrsr:
            if (n < 2 || !enabled) return;
            status_ = static_cast<std::uint8_t>((tx[1] & kEeBlockProtect));
            break;
        default: break;
    }
}

void SimModule::controllerExchange(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    lastFrame_.assign(tx, tx + n);
    switch (controller_) {
        case Controller::DigitalInput: digitalInput(tx, rx, n); break;
        case Controller::DigitalOutput4: digitalOutput4(tx, rx, n); break;
        case Controller::DigitalOutput8:
        case Controller::Relay8: digitalOutput8(tx, rx, n); break;
        case Controller::DigitalOutput16: digitalOutput16(tx, rx, n); break;
        case Controller::Frequency: frequency(tx, rx, n); break;
        case Controller::FilterChip: filterChip(tx, rx, n); break;
        case Controller::Ai8: ai8_->exchange(tx, rx, n, points_, terminalC_, garbled()); break;
        case Controller::None: std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF)); break;
    }
}

void SimModule::digitalInput(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    const auto states = static_cast<std::uint8_t>(inputs_);
    if (n == 2) {  // fast read: the states and their complement
        rx[0] = states;
        rx[1] = static_cast<std::uint8_t>(~states);
    } else if (n == 5) {  // 16 channels: supply flag, bit-reversed states, complement checks
        rx[0] = supplyFault_ ? 0x00 : 0x80;
        rx[1] = reverseBits(static_cast<std::uint8_t>(inputs_ >> 8));
        rx[2] = reverseBits(states);
        rx[3] = complementCheck(rx[1], kComplementAddend);
        rx[4] = complementCheck(rx[2], kComplementAddend);
    } else if (n == 6 && slowInputs_) {
        slowInputs_->exchange(tx, rx, kernel::clockNowNs());
    } else if (n == 6) {  // slow command: status, command, raw, debounced, pulses, checksum
        const bool ok = tx[5] == (xorAll(tx, 5) ^ kSlowChecksum);
        rx[0] = ok ? kSlowInputStatusGood : static_cast<std::uint8_t>(kSlowInputStatusGood & 0x3F);
        rx[1] = tx[0];
        rx[2] = states;
        rx[3] = states;
        rx[4] = 0;
        rx[5] = static_cast<std::uint8_t>(xorAll(rx, 5) ^ kSlowChecksum);
    } else {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));
    }
}

void SimModule::digitalOutput4(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    if (n == 1) {
        // The reply proves the previous command arrived: its off-nibble complemented, plus E.
        rx[0] = static_cast<std::uint8_t>((~lastFastTx_ & 0x0F) + kFastOutputAddend);
        lastFastTx_ = tx[0];
        for (int c = 0; c < 4; ++c) {
            const bool on = (tx[0] >> c & 1) != 0, off = (tx[0] >> (c + 4) & 1) != 0;
            if (on != off)
                driveOutputs(static_cast<std::uint16_t>(on ? (outputs_ | 1u << c) : (outputs_ & ~(1u << c))));
        }
    } else if (n == 9) {
        if (tx[8] != (xorAll(tx, 8) ^ kSlowChecksum) || garbled()) return;  // no acknowledge
        settle();
        const std::uint64_t now = kernel::clockNowNs();
        std::vector<SimSlowOutputs::Change> changes;
        for (int c = 0; c < 4; ++c) {
            const auto word = load_be<std::uint16_t>(tx + 2 * c);
            channelWords_[static_cast<std::size_t>(c)] = word;
            slowOutputs_->command(c, word, now, &changes);
        }
        applyChanges(changes);
        rx[0] = static_cast<std::uint8_t>(kSlowOutputAck << 4);
    } else {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));
    }
}

bool SimModule::garbled() {
    if (garble_ <= 0) return false;
    --garble_;
    return true;
}

void SimModule::settle() {
    if (!slowOutputs_) return;
    std::vector<SimSlowOutputs::Change> changes;
    slowOutputs_->advance(kernel::clockNowNs(), &changes);
    applyChanges(changes);
}

void SimModule::applyChanges(const std::vector<SimSlowOutputs::Change>& changes) {
    for (const SimSlowOutputs::Change& c : changes) {
        const auto bit = static_cast<std::uint16_t>(1u << c.channel);
        driveOutputs(static_cast<std::uint16_t>(c.on ? (outputs_ | bit) : (outputs_ & ~bit)), c.at);
    }
}

void SimModule::driveOutputs(std::uint16_t outputs) { driveOutputs(outputs, kernel::clockNowNs()); }

void SimModule::driveOutputs(std::uint16_t outputs, std::uint64_t now) {
    const std::uint16_t changed = static_cast<std::uint16_t>(outputs ^ outputs_);
    if (changed == 0) return;
    for (std::size_t i = 0; i < outputRecords_.size(); ++i) {
        if ((changed >> i & 1) == 0) continue;
        OutputRecord& r = outputRecords_[i];
        const bool wasOn = (outputs_ >> i & 1) != 0;
        const std::uint64_t length = now - r.since;
        std::uint64_t& shortest = wasOn ? r.timing.shortestOnNs : r.timing.shortestOffNs;
        if (wasOn) r.timing.onNs += length;
        if (r.whole && (shortest == 0 || length < shortest)) shortest = length;
        if (!wasOn) ++r.timing.pulses;
        r.since = now;
        r.whole = true;
    }
    outputs_ = outputs;
}

OutputTiming SimModule::outputTiming(int output) const {
    const OutputRecord& r = outputRecords_[static_cast<std::size_t>(output) & 15];
    OutputTiming t = r.timing;
    if ((outputs_ >> (output & 15) & 1) != 0) t.onNs += kernel::clockNowNs() - r.since;
    return t;
}

void SimModule::clearOutputTiming() {
    const std::uint64_t now = kernel::clockNowNs();
    for (OutputRecord& r : outputRecords_) r = OutputRecord{OutputTiming{}, now, false};
}

void SimModule::digitalOutput8(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    if (n != 2) {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));
        return;
    }
    const bool relay = controller_ == Controller::Relay8;
    const bool ok = tx[1] == complementCheck(tx[0], relay ? kRelay8Seed : kDo8Seed) && !garbled();
    if (ok) driveOutputs(tx[0]);
    if (relay) {
        rx[0] = static_cast<std::uint8_t>(0xC0 | (ok ? kRelay8Ack : 0));  // bits 6 and 7: received
    } else {
        rx[0] = ok ? kDo8Ack : 0;
    }
}

void SimModule::digitalOutput16(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    if (n != 4) {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));
        return;
    }
    const bool ok = tx[2] == complementCheck(tx[0], kComplementAddend) &&
                    tx[3] == complementCheck(tx[1], kComplementAddend) && !garbled();
    if (ok) driveOutputs(static_cast<std::uint16_t>(reverseBits(tx[0]) << 8 | reverseBits(tx[1])));
    rx[0] = ok ? kDo16Ack : 0;
    // Bit 7: healthy (its field supply is there); bits 0-5: command taken.
    rx[1] = static_cast<std::uint8_t>((supplyFault_ ? 0 : 0x80) | (ok ? 0x3F : 0));
}

void SimModule::frequency(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    if (n != 8) {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));
        return;
    }
    const bool ok = tx[7] == sumAll(kFrequencyTxSeed, tx, 7);
    frequency_->reply(rx, kernel::clockNowNs());
    // A garbled command is answered with a reply that fails its own check.
    rx[7] = static_cast<std::uint8_t>(sumAll(kFrequencyRxSeed, rx, 7) + (ok && !garbled() ? 0 : 1));
}

// The filter chip echoes every character one position later, its acknowledge in the first reply
// character. Its frames: a total configuration (header 0x7E, then command/data/0 triples), a
// read-back of the configuration registers (six zeros, then read commands each answered by the
// acknowledge and the register's contents), a filter count read (0xC0 + n, count in three
// characters) and single register writes.
void SimModule::filterChip(const std::uint8_t* tx, std::uint8_t* rx, int n) {
    constexpr std::uint8_t kAck = kFilterChipAck << 4;
    constexpr std::uint8_t kReadForm = 0x40;
    if (n < 1) return;
    rx[0] = kAck;
    for (int i = 1; i < n; ++i) rx[i] = tx[i - 1];
    if (ao2_ && ao2_->exchange(tx, rx, n)) return;
    if (tx[0] == 0x7E) {
        for (int p = 6; p + 1 < n; p += 3) filterRegisters_[tx[p]] = tx[p + 1];
    } else if (tx[0] == 0x00 && n == 33) {
        for (int p = 6; p + 1 < n; p += 3) {
            rx[p] = kAck;
            rx[p + 1] = filterRegisters_[static_cast<std::uint8_t>(tx[p] - kReadForm)];
        }
    } else if ((tx[0] & 0xF8) == 0xC0 && n == 4) {
        if (analogue_) {
            filterCount(tx[0] & 0x07u, rx);
            return;
        }
        rx[1] = static_cast<std::uint8_t>(count_);
        rx[2] = static_cast<std::uint8_t>(count_ >> 8);
        rx[3] = static_cast<std::uint8_t>(count_ >> 16 & 0x0F);
    } else if (n >= 2 && tx[0] != 0x00) {
        // Register writes, command/data/0 triples (the channel LEDs' frame holds two).
        for (int p = 0; p + 1 < n; p += 3) filterRegisters_[tx[p]] = tx[p + 1];
        if ((tx[0] == kDsmChannel0 || tx[0] == kDsmChannel1) && n >= 3) {
            // A new setting: the conversion running from now on is that of the previous one.
            const std::size_t ch = tx[0] == kDsmChannel1 ? 1 : 0;
            converting_[ch] = written_[ch];
            written_[ch] = {static_cast<std::uint8_t>(tx[2] >> 4), static_cast<std::uint8_t>(tx[2] & 0x0F),
                            static_cast<std::uint8_t>(tx[1] & 0x0F)};
            ++miscWrites_[ch][written_[ch].misc & 0x0F];
        } else if (tx[0] == kFilterConfig && ident_ == kIdentAi3) {
            // Channel 1 of the milliamp module reads its point's input 1 with divisor 2, else input 0.
            converting_[1] = written_[1];
            written_[1] = {static_cast<std::uint8_t>(tx[1] >> 5 == 2 ? 1 : 0), 0, analogue::kMilliampGain};
        }
    }
}

// What a modulator channel converts for its setting. The AI2 has one point per channel; the AI4
// two, the first through input 0 and the second through input 2, with the terminal thermometer on
// input 3 of channel 0; the milliamp module points 0 and 1 on channel 0 (multiplexer inputs 0 and
// 2 their current sides, 1 and 3 their references) and point 2 on channel 1; the zirconia module
// its junction thermometer on inputs 2 and 3 of channel 0.
analogue::Reading SimModule::analogueReading(std::size_t ch, const Modulator& m) const {
    const int channel = static_cast<int>(ch);
    static const AnalogueSignal kNothing{AnalogueSignal::Kind::Millivolts};
    const analogue::Reading zero = analogue::convert(kNothing, channel, 1, m.misc, m.gain, terminalC_, 0.0);
    switch (ident_) {
        case kIdentAi4:
            if (m.mux == 0 || m.mux == 2) {
                return analogue::convert(points_[2 * ch + m.mux / 2], channel, 0, m.misc, m.gain, terminalC_, 0.0);
            }
            if (m.mux == 3 && ch == 0) return analogue::convert(kNothing, 0, 3, m.misc, m.gain, terminalC_, 0.0);
            return zero;
        case kIdentAi3:
            if (ch == 1) return analogue::milliampInput(points_[2], m.mux);
            return analogue::milliampInput(points_[m.mux / 2], m.mux % 2 == 0 ? 1 : 0);
        case kIdentZi:
            if (ch == 0 && (m.mux == 2 || m.mux == 3)) return analogue::zirconiaJunction(terminalC_, m.mux);
            if (m.mux == 0) return analogue::convert(points_[ch], channel, 0, m.misc, m.gain, terminalC_, 0.0);
            return zero;
        default: return analogue::convert(points_[ch], channel, m.mux, m.misc, m.gain, terminalC_, leads_[ch]);
    }
}

// One count read of a modulator channel: offset + gain x signal in 20 bits, the status nibble
// with the fixed pattern, saturation and a toggle that changes every conversion.
void SimModule::filterCount(unsigned filter, std::uint8_t* rx) {
    const std::size_t ch = filter & 1u;
    std::array<std::uint8_t, 3>& last = lastCount_[ch];
    if (stuck_) {
        std::copy(last.begin(), last.end(), rx + 1);
        return;
    }
    const Modulator& m = converting_[ch];
    const analogue::Reading r = analogueReading(ch, m);
    toggle_[ch] ^= kStatusToggle;
    std::uint8_t status =
        static_cast<std::uint8_t>(toggle_[ch] | kStatusPattern | (r.saturated ? kStatusSaturated : 0));
    if (garble_ > 0) {
        --garble_;
        status = static_cast<std::uint8_t>((status & ~kStatusPattern) | kStatusGarbled);
    }
    rx[1] = static_cast<std::uint8_t>(r.count);
    rx[2] = static_cast<std::uint8_t>(r.count >> 8);
    rx[3] = static_cast<std::uint8_t>((r.count >> 16 & 0x0F) | status);
    std::copy(rx + 1, rx + 4, last.begin());
}

}  // namespace hw
