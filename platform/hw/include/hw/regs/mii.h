#pragma once
// The Ethernet PHY's MII management registers (IEEE 802.3 clause 22) and the processor's MII
// management interface of the first Ethernet controller, shared by the PHY driver and the
// simulated PHY.
#include <cstdint>

#include "hw/regs/reg.h"

namespace hw::regs::mii {

// Processor MII management registers (eTSEC1), bus addresses.
constexpr std::uint32_t kMiimBase = 0xE0024520u;
constexpr std::uint32_t kMiimSize = 0x20u;
struct Miim {
    static constexpr Window<Miim> kWindow = Window<Miim>::at(kMiimBase);
    static constexpr Reg<4, Miim> kCfg{0x00};   // MIIMCFG
    static constexpr Reg<4, Miim> kCom{0x04};   // MIIMCOM: bit 0 starts a read cycle
    static constexpr Reg<4, Miim> kAdd{0x08};   // MIIMADD: PHY address << 8 | register
    static constexpr Reg<4, Miim> kCon{0x0C};   // MIIMCON: writing it starts a write cycle
    static constexpr Reg<4, Miim> kStat{0x10};  // MIIMSTAT: data of the last read cycle
    static constexpr Reg<4, Miim> kInd{0x14};   // MIIMIND: busy bits
};
constexpr std::uint32_t kMiimComRead = 0x1;
constexpr std::uint32_t kMiimIndBusy = 0x1;

// PHY registers.
constexpr int kBmcr = 0;
constexpr int kBmsr = 1;
constexpr int kPhyId2 = 2;
constexpr int kPhyId3 = 3;
constexpr int kAnar = 4;
constexpr int kAnlpar = 5;
constexpr int kGtcr = 9;   // 1000BASE-T control
constexpr int kGtsr = 10;  // 1000BASE-T status
constexpr int kVendorStatus = 31;

constexpr std::uint16_t kBmcrReset = 0x8000;
constexpr std::uint16_t kBmcrSpeed100 = 0x2000;
constexpr std::uint16_t kBmcrAutoNeg = 0x1000;
constexpr std::uint16_t kBmcrIsolate = 0x0800;
constexpr std::uint16_t kBmcrRestartAutoNeg = 0x0200;
constexpr std::uint16_t kBmcrFullDuplex = 0x0100;
constexpr std::uint16_t kBmcrSpeed1000 = 0x0040;

constexpr std::uint16_t kBmsr100Full = 0x4000;
constexpr std::uint16_t kBmsr100Half = 0x2000;
constexpr std::uint16_t kBmsr10Full = 0x1000;
constexpr std::uint16_t kBmsr10Half = 0x0800;
constexpr std::uint16_t kBmsrExtStatus = 0x0100;
constexpr std::uint16_t kBmsrAutoNegComplete = 0x0020;
constexpr std::uint16_t kBmsrAutoNegAbility = 0x0008;
constexpr std::uint16_t kBmsrLink = 0x0004;
constexpr std::uint16_t kBmsrExtCapability = 0x0001;

constexpr std::uint16_t kAnar100Full = 0x0100;
constexpr std::uint16_t kAnar100Half = 0x0080;
constexpr std::uint16_t kAnar10Full = 0x0040;
constexpr std::uint16_t kAnar10Half = 0x0020;
constexpr std::uint16_t kAnarSelector8023 = 0x0001;

constexpr std::uint16_t kGtcrAdv1000Full = 0x0200;
constexpr std::uint16_t kGtcrAdv1000Half = 0x0100;
constexpr std::uint16_t kGtsrPartner1000Full = 0x0800;
constexpr std::uint16_t kGtsrPartner1000Half = 0x0400;

// The LAN8720A's identifiers.
constexpr std::uint16_t kLan8720aId2 = 0x0007;
constexpr std::uint16_t kLan8720aId3 = 0xC0F1;
constexpr std::uint16_t kLan8720aId3Mask = 0xFC00;
constexpr std::uint16_t kLan8720aId3Model = 0xC000;

}  // namespace hw::regs::mii
