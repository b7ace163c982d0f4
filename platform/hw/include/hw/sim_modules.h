#pragma once
// Simulated plug-in I/O modules and the backplane they sit in. A module answers the wire messages
// the FPGA shifts to one of its chip selects: the reset line, the LED/expander chips, the main
// controller (digital, frequency or filter chip, by the module's kind) and the identification
// EEPROM. They are written from the module wire protocol alone; board.toml says which module sits
// in which slot and what its inputs read.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hw/analogue_signals.h"

namespace hw {

// What a frequency input point's terminals carry.
struct FrequencySignal {
    enum class Kind { Hz, Open, Short };
    Kind kind = Kind::Hz;
    double hz = 0.0;
};
// "hz 1000", "open" or "short"; nullopt for anything else (with the reason in *why).
std::optional<FrequencySignal> parseFrequencySignal(std::string_view text, std::string* why);

// One fitted module as board.toml describes it.
struct ModuleConfig {
    bool fitted = false;
    std::uint8_t ident = 0;    // identification EEPROM byte 0: the module kind
    std::uint8_t version = 0;  // byte 1: firmware version
    std::uint32_t inputs = 0;  // digital input states, bit n = input n
    std::uint32_t count = 0;   // filter chip and frequency counts (a filter chip with 0 measures its points)
    std::array<AnalogueSignal, 8> points{};      // analogue input modules: what each point's terminals carry
    std::array<FrequencySignal, 2> frequency{};  // frequency input modules
    double terminalC = 25.0;                     // temperature of the terminals (the cold junction)
    bool calibrationErased = false;              // an analogue module whose EEPROM holds no calibration
    // The serial number on the module's label, which tells its memory from another module's; ""
    // when board.toml gives none: the module is then known by its slot.
    std::string serial;
};

// An analogue output as the module drives it.
struct AnalogueOutput {
    bool on = false;  // off after a reset or a power loss until the first count
    bool milliamps = false;
    double value = 0.0;       // mV or mA
    std::uint16_t count = 0;  // the count last loaded
};

// How a digital output has switched since a test last cleared the record, on the simulated clock.
// Pulses and gaps count only when they began and ended inside the record.
struct OutputTiming {
    std::uint64_t onNs = 0;  // time on, a pulse still running included
    std::uint32_t pulses = 0;
    std::uint64_t shortestOnNs = 0;   // 0: no whole pulse yet
    std::uint64_t shortestOffNs = 0;  // 0: no whole gap yet
};

// A calibration step the eight-channel module received: command, command data and each
// channel's four data bytes (the short format's four slots fill channels 0..3).
struct Ai8Frame {
    std::uint8_t command = 0, data = 0;
    std::array<std::uint8_t, 32> channels{};
    bool operator==(const Ai8Frame&) const = default;
};

class SimAi8;
class SimAo2;
class SimSlowInputs;
class SimSlowOutputs;
class SimFrequency;
struct SlowOutputChange;

// How the FPGA shifts one message.
struct Line {
    bool sci = false;  // asynchronous characters, least significant bit first
    std::uint8_t divisor = 0;
};

class SimModule {
public:
    enum class Controller {
        None,
        DigitalInput,
        DigitalOutput4,
        DigitalOutput8,
        Relay8,
        DigitalOutput16,
        Frequency,
        FilterChip,
        Ai8
    };
    explicit SimModule(const ModuleConfig& config);
    ~SimModule();

    // One message on chip select chip (0..15): n characters in, n characters out.
    void exchange(std::uint8_t chip, const Line& line, const std::uint8_t* tx, std::uint8_t* rx, int n);
    // The module's reset line was pulsed.
    void reset();
    // The backplane lost its supply: the module starts again as after a reset.
    void powerLost();

    Controller controller() const { return controller_; }
    std::uint8_t eeprom(int address) const { return eeprom_[static_cast<std::size_t>(address) & 0xFF]; }
    std::uint8_t eepromStatus() const { return status_; }
    std::uint16_t outputs() const { return outputs_; }  // digital outputs, bit n = output n
    OutputTiming outputTiming(int output) const;
    // Brings what the module switches on its own time up to now.
    void settle();
    void clearOutputTiming();
    std::uint16_t channelWord(int channel) const { return channelWords_[static_cast<std::size_t>(channel) & 3]; }
    std::uint8_t ledByte() const { return led_; }
    // The misc code last written to a modulator channel of an analogue module.
    std::uint8_t modulatorMisc(int channel) const { return written_[static_cast<std::size_t>(channel) & 1].misc; }
    // How many settings with a misc code were written to a modulator channel.
    std::uint32_t miscWrites(int channel, std::uint8_t misc) const {
        return miscWrites_[static_cast<std::size_t>(channel) & 1][misc & 0x0F];
    }
    // A filter chip register as last written (0xB0 and 0xB1: the channel LEDs' lines).
    std::uint8_t filterRegister(std::uint8_t r) const { return filterRegisters_[r]; }
    const std::vector<std::uint8_t>& lastControllerFrame() const { return lastFrame_; }
    int resets() const { return resets_; }
    void setInputs(std::uint32_t inputs);
    void setCount(std::uint32_t count) { count_ = count; }
    // Analogue input modules (tests): new signals, the total lead resistance of a point's wiring,
    // and the next n filter-count replies garbled (their status bits wrong); the output modules
    // then leave the next n commands untaken and unacknowledged.
    void setAnalogue(const std::array<AnalogueSignal, 8>& points, double terminalC);
    void setLeads(int point, double ohm) { leads_[static_cast<std::size_t>(point) & 7] = ohm; }
    void garbleReplies(int n) { garble_ = n; }
    // Analogue input modules (tests): the filter chip stops converting: every count read answers
    // the one before it again, data-ready toggle and all, until it is let go. A reset or a power
    // loss does not cure it.
    void stickFilterChip(bool stuck) { stuck_ = stuck; }
    // The whole EEPROM, to keep it across restarts.
    const std::array<std::uint8_t, 256>& eepromImage() const { return eeprom_; }
    void loadEepromImage(const std::array<std::uint8_t, 256>& image);
    std::uint32_t eepromWrites() const { return eepromWrites_; }
    bool analogue() const { return analogue_; }
    // Modules whose EEPROM holds a calibration that must survive a restart.
    bool keepsEeprom() const { return analogue_ || ao2_ != nullptr; }
    // Whether the factory left the module's calibration erased.
    bool factoryErased() const { return factoryErased_; }
    const std::string& serial() const { return serial_; }
    // Whether config describes this module: the same ident, version, factory calibration and serial.
    bool describedBy(const ModuleConfig& config) const {
        return eeprom_[0] == config.ident && eeprom_[1] == config.version &&
               factoryErased_ == config.calibrationErased && serial_ == config.serial;
    }
    // AO2 modules: what point 0 or 1 drives, whether its LED is lit, and (tests) a drift of the
    // module's counts at a range's two references away from what its EEPROM records.
    AnalogueOutput analogueOutput(int point) const;
    bool outputLedLit(int point) const;
    void driftOutput(int point, bool milliamps, int lowCounts, int highCounts);
    // The next n filter-count replies of an output point fail the driver's check.
    void garbleOutputReplies(int point, int n);
    bool drivesOutputs() const { return ao2_ != nullptr; }
    // Frequency input modules (tests): a point's new signal, a status report (3: the module's
    // fault) in every reply (-1: none), the module's own input kind of a point (2 or 3).
    void setFrequency(int point, const FrequencySignal& signal);
    void setFrequencyReport(int code);
    void setFrequencyInputKind(int point, int kind);
    // Eight-channel analogue modules: the calibration steps received and the last process word.
    std::vector<Ai8Frame> ai8Steps() const;
    // DI16 modules (tests): the field supply fails or returns.
    void setSupplyFault(bool fault) { supplyFault_ = fault; }
    // DI4, DI6 and DI8 modules: the debounce time of an input as the driver last sent it (10 ms).
    std::uint8_t inputDebounce(int input) const;

private:
    void eepromExchange(const Line& line, const std::uint8_t* tx, std::uint8_t* rx, int n);
    void controllerExchange(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void digitalInput(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void digitalOutput4(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void digitalOutput8(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void digitalOutput16(const std::uint8_t* tx, std::uint8_t* rx, int n);
    // Every change of the digital outputs goes through here, so their timing is kept.
    void driveOutputs(std::uint16_t outputs);
    void driveOutputs(std::uint16_t outputs, std::uint64_t at);
    void applyChanges(const std::vector<SlowOutputChange>& changes);
    // Counts one of the replies garbleReplies asked to spoil; true when this one is.
    bool garbled();
    void frequency(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void filterChip(const std::uint8_t* tx, std::uint8_t* rx, int n);
    void filterCount(unsigned filter, std::uint8_t* rx);
    struct Modulator;
    analogue::Reading analogueReading(std::size_t ch, const Modulator& m) const;
    void writeFactoryCalibration(bool erased);

    Controller controller_;
    std::array<std::uint8_t, 256> eeprom_{};
    std::uint8_t status_ = 0;  // EEPROM status register; bit 1 write enable latch
    std::uint32_t inputs_;
    std::uint32_t count_;
    std::uint16_t outputs_ = 0;
    struct OutputRecord {
        OutputTiming timing;
        std::uint64_t since = 0;  // the last change, or the clearing
        bool whole = false;       // the current pulse or gap began inside the record
    };
    std::array<OutputRecord, 16> outputRecords_{};
    std::array<std::uint16_t, 4> channelWords_{};
    std::uint8_t lastFastTx_ = 0xF0;  // fast output: the reply is worked from the previous command
    std::array<std::uint8_t, 256> filterRegisters_{};
    std::uint8_t led_ = 0;
    std::vector<std::uint8_t> lastFrame_;
    int resets_ = 0;
    // Analogue front end: per modulator channel the setting being converted and the one just
    // written (a count read returns the conversion of the setting before the last write).
    struct Modulator {
        std::uint8_t mux = 0, misc = 3, gain = 5;
    };
    std::uint8_t ident_ = 0;
    bool factoryErased_ = false;
    std::string serial_;
    bool analogue_ = false;
    std::array<Modulator, 2> converting_{}, written_{};
    std::array<std::array<std::uint32_t, 16>, 2> miscWrites_{};
    std::array<std::uint8_t, 2> toggle_{};
    bool stuck_ = false;
    std::array<std::array<std::uint8_t, 3>, 2> lastCount_{};  // per modulator channel, as read
    std::array<AnalogueSignal, 8> points_{};
    std::array<double, 8> leads_{};
    double terminalC_ = 25.0;
    int garble_ = 0;
    std::uint32_t eepromWrites_ = 0;
    std::unique_ptr<SimAo2> ao2_;
    std::unique_ptr<SimAi8> ai8_;
    std::unique_ptr<SimSlowInputs> slowInputs_;
    std::unique_ptr<SimSlowOutputs> slowOutputs_;
    std::unique_ptr<SimFrequency> frequency_;
    bool supplyFault_ = false;
};

// The backplane: its size switch, the present line and a module per slot. Transfers are routed by
// the device word's slot and chip select; a slot with no module (or beyond the size) reads 0xFF.
class SimBackplane {
public:
    SimBackplane(int size, const std::array<ModuleConfig, 16>& modules);

    // Size switch as the FPGA reads it (active low); a board with no backplane reads it all ones.
    std::uint8_t sizeSwitch();
    bool present();
    // One message; device bits 12-15 slot, 8-11 chip select.
    void exchange(std::uint16_t device, const Line& line, const std::uint8_t* tx, std::uint8_t* rx, int n);

    // Test inputs.
    void setSizeSwitch(std::uint8_t raw);  // a raw switch pattern, valid or not
    void setPresent(bool present);
    // Fits the modules anew, as a hand in the rack would: a slot no longer fitted loses its module,
    // another ident, version, factory calibration or serial plugs in a new one (the slot reads empty
    // for the moment the swap takes), and the same module only takes its new signals. A module's
    // EEPROM is its own: kept while it is out of the rack, back with it when it is plugged in again
    // (in any slot, when it has a serial).
    void refit(const std::array<ModuleConfig, 16>& modules);
    // Keeps each analogue module's EEPROM in folder, replaced after every write, so a calibration
    // survives a restart and a pull: module_SERIAL.eeprom for a module with a serial, else
    // slot_N.eeprom for the slot's. The 256 bytes, then one byte, 1 when the factory left the
    // calibration erased. A kept image is loaded only into the module that wrote it: the same
    // serial (the file's name), ident and version (its first two bytes) and the same factory
    // calibration (a file of the 256 bytes alone comes from a module with the factory's calibration).
    void keepEepromsIn(const std::string& folder);
    // Runs fn with the module of a slot (null when none) under the backplane's lock.
    template <typename Fn>
    auto withModule(int slot, Fn fn) {
        std::lock_guard<std::mutex> guard(lock_);
        SimModule* module = slot >= 0 && slot < 16 ? modules_[static_cast<std::size_t>(slot)].get() : nullptr;
        if (module != nullptr) module->settle();
        return fn(module);
    }

private:
    void loadKept(std::size_t slot);
    void keep(std::size_t slot);
    std::string eepromPath(std::size_t slot) const;

    std::mutex lock_;
    std::string eepromFolder_;
    std::uint8_t switch_;
    bool present_;
    int size_;
    std::array<std::unique_ptr<SimModule>, 16> modules_;
    // When each slot's module is home in its connector (a swap leaves the slot empty meanwhile).
    std::array<std::uint64_t, 16> connectedAtNs_{};
};

// The switch pattern (before inverting) of a backplane size: 0 for a size the switch cannot show.
std::uint8_t backplaneSizeBit(int size);

}  // namespace hw
