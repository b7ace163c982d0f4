// The backplane: size switch, present line, and the routing of each message to its module.
#include <algorithm>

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
        if (modules[slot].fitted && static_cast<int>(slot) < size)
            modules_[slot] = std::make_unique<SimModule>(modules[slot]);
    }
}

void SimBackplane::refit(const std::array<ModuleConfig, 16>& modules) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t slot = 0; slot < modules.size(); ++slot) {
        const ModuleConfig& m = modules[slot];
        std::unique_ptr<SimModule>& fitted = modules_[slot];
        if (!m.fitted || static_cast<int>(slot) >= size_) {
            fitted.reset();
        } else if (fitted == nullptr || fitted->eeprom(0) != m.ident || fitted->eeprom(1) != m.version) {
            fitted = std::make_unique<SimModule>(m);
        } else {
            fitted->setInputs(m.inputs);
            fitted->setCount(m.count);
            fitted->setAnalogue(m.points, m.terminalC);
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
    module->exchange(static_cast<std::uint8_t>(device >> 8 & 0xF), line, tx, rx, n);
}

void SimBackplane::setSizeSwitch(std::uint8_t raw) {
    std::lock_guard<std::mutex> guard(lock_);
    switch_ = raw;
}

void SimBackplane::setPresent(bool present) {
    std::lock_guard<std::mutex> guard(lock_);
    present_ = present;
}

}  // namespace hw
