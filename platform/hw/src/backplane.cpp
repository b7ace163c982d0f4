// The backplane: size switch, present line, and the routing of each message to its module.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/durable_file.h"
#include "kernel/clock.h"

#include "hw/regs/fpga.h"
#include "hw/sim_modules.h"

namespace hw {
namespace {

constexpr std::size_t kImageBytes = 256;
// The byte after a kept image: how the factory left the module's calibration.
constexpr char kFactoryWritten = 0, kFactoryErased = 1;
// A hand takes at least this long to pull one module and push another home, and meanwhile no
// module answers in the slot. A quick hand still beats the 1.6 s the rack takes to see a slot empty.
constexpr std::uint64_t kSwapNs = 500'000'000;

}  // namespace

std::uint8_t backplaneSizeBit(int size) {
    if (size == 2) return regs::fpga::kSizeBitTwoSlots;
    if (size < 4 || size > 16 || size % 2 != 0) return 0;
    return static_cast<std::uint8_t>(1u << ((size - 4) / 2));
}

SimBackplane::SimBackplane(int size, const std::array<ModuleConfig, 16>& modules)
    : switch_(static_cast<std::uint8_t>(~backplaneSizeBit(size))), present_(size != 0), size_(size) {
    for (std::size_t slot = 0; slot < modules.size(); ++slot) {
        if (modules[slot].fitted && static_cast<int>(slot) < size) {
            modules_[slot] = std::make_unique<SimModule>(modules[slot]);
        }
    }
}

void SimBackplane::loadKept(std::size_t slot) {
    SimModule* m = modules_[slot].get();
    if (eepromFolder_.empty() || m == nullptr || !m->keepsEeprom()) return;
    std::ifstream in(eepromPath(slot), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kImageBytes && bytes.size() != kImageBytes + 1) return;  // none kept (or not ours)
    std::array<std::uint8_t, kImageBytes> image{};
    std::copy_n(bytes.begin(), kImageBytes, image.begin());
    ModuleConfig owner;
    owner.serial = m->serial();  // the file's name
    owner.ident = image[0];
    owner.version = image[1];
    owner.calibrationErased = bytes.size() > kImageBytes && bytes[kImageBytes] == kFactoryErased;
    // Another module's memory: the factory's table of the module fitted stands.
    if (!m->describedBy(owner)) return;
    m->loadEepromImage(image);
}

void SimBackplane::keep(std::size_t slot) {
    const SimModule& m = *modules_[slot];
    const auto& image = m.eepromImage();
    std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
    bytes.push_back(m.factoryErased() ? kFactoryErased : kFactoryWritten);
    std::error_code ec;
    std::filesystem::create_directories(eepromFolder_, ec);
    durable_file::replace(eepromPath(slot), bytes);
}

std::string SimBackplane::eepromPath(std::size_t slot) const {
    const std::string& serial = modules_[slot]->serial();
    return eepromFolder_ + (serial.empty() ? "/slot_" + std::to_string(slot) : "/module_" + serial) + ".eeprom";
}

void SimBackplane::keepEepromsIn(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    eepromFolder_ = folder;
    for (std::size_t slot = 0; slot < modules_.size(); ++slot) loadKept(slot);
}

void SimBackplane::refit(const std::array<ModuleConfig, 16>& modules) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t slot = 0; slot < modules.size(); ++slot) {
        const ModuleConfig& m = modules[slot];
        std::unique_ptr<SimModule>& fitted = modules_[slot];
        const bool fits = m.fitted && static_cast<int>(slot) < size_;
        if (fitted != nullptr && fits && fitted->describedBy(m)) {
            fitted->setInputs(m.inputs);
            fitted->setCount(m.count);
            fitted->setAnalogue(m.points, m.terminalC);
            for (int p = 0; p < 2; ++p) fitted->setFrequency(p, m.frequency[static_cast<std::size_t>(p)]);
            continue;
        }
        if (fitted == nullptr && !fits) continue;
        if (fitted != nullptr && fits) connectedAtNs_[slot] = kernel::clockNowNs() + kSwapNs;
        // A module that leaves keeps its memory in the folder; the one plugged in brings its own.
        fitted.reset();
        if (!fits) continue;
        fitted = std::make_unique<SimModule>(m);
        loadKept(slot);
    }
}

std::uint8_t SimBackplane::sizeSwitch() {
    std::lock_guard<std::mutex> guard(lock_);
    return present_ ? switch_ : 0xFF;
}

bool SimBackplane::present() {
    std::lock_guard<std::mutex> guard(lock_);
    return present_;
}

void SimBackplane::exchange(std::uint16_t device, const Line& line, const std::uint8_t* tx, std::uint8_t* rx, int n) {
    std::lock_guard<std::mutex> guard(lock_);
    const int slot = device >> 12;
    SimModule* module = present_ && slot < size_ ? modules_[static_cast<std::size_t>(slot)].get() : nullptr;
    if (module != nullptr && kernel::clockNowNs() < connectedAtNs_[static_cast<std::size_t>(slot)]) module = nullptr;
    if (module == nullptr) {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));  // nobody drives the line: pull-ups
        return;
    }
    const std::uint32_t writes = module->eepromWrites();
    module->exchange(static_cast<std::uint8_t>(device >> 8 & 0xF), line, tx, rx, n);
    if (module->eepromWrites() != writes && module->keepsEeprom() && !eepromFolder_.empty()) {
        keep(static_cast<std::size_t>(slot));
    }
}

void SimBackplane::setSizeSwitch(std::uint8_t raw) {
    std::lock_guard<std::mutex> guard(lock_);
    switch_ = raw;
}

void SimBackplane::setPresent(bool present) {
    std::lock_guard<std::mutex> guard(lock_);
    // The modules lose their supply with the backplane.
    if (present_ && !present) {
        for (auto& m : modules_) {
            if (m) m->powerLost();
        }
    }
    present_ = present;
}

}  // namespace hw
