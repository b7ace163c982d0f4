#pragma once
// The Ethernet PHY driver of the first controller ("motetsec" unit 0): recognises an SMSC
// LAN8720A, publishes its media, resets it into auto-negotiation, sets a requested medium and
// reports the negotiated one, all through the standard MII management registers.
#include <cstdint>
#include <vector>

// Media words: Ethernet plus a subtype and duplex options; status bits.
constexpr std::uint32_t IFM_ETHER = 0x20;
constexpr std::uint32_t IFM_AUTO = 0;
constexpr std::uint32_t IFM_NONE = 2;
constexpr std::uint32_t IFM_10_T = 3;
constexpr std::uint32_t IFM_100_TX = 6;
constexpr std::uint32_t IFM_1000_T = 16;
constexpr std::uint32_t IFM_TMASK = 0x1F;
constexpr std::uint32_t IFM_FDX = 0x100000;
constexpr std::uint32_t IFM_HDX = 0x200000;
constexpr std::uint32_t IFM_GMASK = 0xFFF00000;
constexpr std::uint32_t IFM_AVALID = 0x1;
constexpr std::uint32_t IFM_ACTIVE = 0x2;

namespace board {

// A MII management bus: clause-22 register reads and writes by PHY address.
class MiiBus {
public:
    virtual ~MiiBus() = default;
    virtual std::uint16_t read(int phy, int reg) = 0;
    virtual void write(int phy, int reg, std::uint16_t value) = 0;
};

// The processor's MII management interface of the first Ethernet controller.
MiiBus& tsecMiiBus();

}  // namespace board

struct Smsc8720aPhy {
    board::MiiBus* bus = nullptr;
    int address = 0;
    int unit = -1;
    bool mediaPublished = false;
    std::vector<std::uint32_t> media;
    std::uint32_t defaultMedia = 0;
};

// Registers the driver with the device bus (here: marks it available to sysQuillmerePhyAttach).
int smsc8720APhyRegister();
int mvPhyRegister();
// Probe: identifier 2 is 0x0007 and identifier 3 masked with 0xFC00 is 0xC000.
bool smsc8720APhyProbe(board::MiiBus& bus, int address);
// Instance init 1 (the next unit number) and 2 (media, reset, self-test code 47).
void smsc8720APhyInstInit(Smsc8720aPhy* phy);
int smsc8720APhyInstInit2(Smsc8720aPhy* phy);
// 0, or -1 for a medium the PHY cannot take (nothing is changed then).
int miiModeSet(Smsc8720aPhy* phy, std::uint32_t media);
// Always 0: the medium in use (Ethernet none without link) and the status bits.
int miiModeGet(Smsc8720aPhy* phy, std::uint32_t* media, std::uint32_t* status);
int vxbDrvUnlink(Smsc8720aPhy* phy);

// The host's stand-in for the controller's device connection: finds the PHY on the MII bus and
// initialises it. 0, or -1 when no PHY answers.
int sysQuillmerePhyAttach();
Smsc8720aPhy* sysQuillmerePhy();
