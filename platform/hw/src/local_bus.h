#pragma once
// The processor's local bus controller (registers in hw/regs/lbc.h) and the chip-select windows in
// front of the memories it serves. A window passes accesses to its memory within the bank its option
// register sizes; while the bank's machine is set to write its array, an access instead stores the
// data register into the array and advances the mode register's address.
#include <cstdint>
#include <mutex>

#include "hw/bus.h"
#include "hw/memories.h"
#include "hw/regs/lbc.h"

namespace hw {

class LocalBus : public BusDevice {
public:
    LocalBus();
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;

    // A chip select's access at an offset into its bank: false when the bank ends before it.
    bool inBank(int cs, std::uint32_t offset, std::uint32_t length);
    // True when the access went to the bank's machine array instead of the memory.
    bool arrayAccess(int cs);
    std::uint32_t upmWord(int machine, int index);

private:
    std::mutex lock_;
    std::uint32_t br_[regs::lbc::kChipSelects] = {};
    std::uint32_t or_[regs::lbc::kChipSelects] = {};
    std::uint32_t mxmr_[2] = {};
    std::uint32_t mdr_ = 0;
    std::uint32_t upm_[2][regs::lbc::kUpmWords] = {};
};

// A chip select's window: the bank's memory behind the controller.
class ChipSelectWindow : public BusDevice {
public:
    ChipSelectWindow(LocalBus* lbc, int cs, BusDevice* memory) : lbc_(lbc), cs_(cs), memory_(memory) {}
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;
    void busReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t length) override;

private:
    LocalBus* lbc_;
    int cs_;
    BusDevice* memory_;
};

// The battery-backed SRAM on the bus, big-endian; a part smaller than the window repeats in it (its
// upper address lines are not connected).
class SramBus : public BusDevice {
public:
    explicit SramBus(Sram* sram) : sram_(sram) {}
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;

private:
    Sram* sram_;
};

}  // namespace hw
