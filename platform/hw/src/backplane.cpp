// The backplane: size switch, present line, and the routing of each message to its module.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/durable_file.h"

#include "hw/regs/fpga.h"
#include "hw/sim_modules.h"

namespace hw {

std::uint8_t backplaneSizeBit(int size) {
    if (size == 2) return regs::fpga::kSizeBitTwoSlots;
    if (size < 4 || size > 16 || size % 2 != 0) return 0;
    return static_cast<std::uint8_t>(1u << ((size - 4) / 2));
}

SimBackplane::SimBackplane(int size, const std::array<ModuleConfig, 16>& modules)
    : switch_(static_cast<std::uint8_t>(~backplaneSizeBit(size))), present_(size != 0), size_(size) {
    for (std::size_t slot = 0; slot < modules.size(); ++slot) {
        if (modules[slot].fitted && static_cast<int>(slot) < size) fit(slot, modules[slot]);
    }
}

void SimBackplane::fit(std::size_t slot, const ModuleConfig& config) {
    modules_[slot] = std::make_unique<SimModule>(config);
    loadKept(slot);
}

void SimBackplane::loadKept(std::size_t slot) {
    SimModule* m = modules_[slot].get();
    if (eepromFolder_.empty() || m == nullptr || !m->keepsEeprom()) return;
    std::ifstream in(eepromPath(slot), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != 256) return;  // none kept yet (or not ours): the factory's table stands
    std::array<std::uint8_t, 256> image{};
    std::copy(bytes.begin(), bytes.end(), image.begin());
    m->loadEepromImage(image);
}

std::string SimBackplane::eepromPath(std::size_t slot) const {
    return eepromFolder_ + "/slot_" + std::to_string(slot) + ".eeprom";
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
        if (!m.fitted || static_cast<int>(slot) >= size_) {
            fitted.reset();
        } else if (fitted == nullptr || fitted->eeprom(0) != m.ident || fitted->eeprom(1) != m.version) {
            fit(slot, m);
        } else {
            fitted->setInputs(m.inputs);
            fitted->setCount(m.count);
            fitted->setAnalogue(m.points, m.terminalC);
            for (int p = 0; p < 2; ++p) fitted->setFrequency(p, m.frequency[static_cast<std::size_t>(p)]);
        }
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
    if (module == nullptr) {
        std::fill(rx, rx + n, static_cast<std::uint8_t>(0xFF));  // nobody drives the line: pull-ups
        return;
    }
    const std::uint32_t writes = module->eepromWrites();
    module->exchange(static_cast<std::uint8_t>(device >> 8 & 0xF), line, tx, rx, n);
    if (module->eepromWrites() != writes && module->keepsEeprom() && !eepromFolder_.empty()) {
        const auto& image = module->eepromImage();
        std::error_code ec;
        std::filesystem::create_directories(eepromFolder_, ec);
        durable_file::replace(eepromPath(static_cast<std::size_t>(slot)),
                              std::string(reinterpret_cast<const char*>(image.data()), image.size()));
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
