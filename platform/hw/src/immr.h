#pragma once
// The processor's on-chip peripherals that the board drivers program: system watchdog, periodic
// interval timer, general-purpose timer module 2, reset configuration, GPIO straps and the USB port
// status register, and the system configuration registers the first initialisation sets
// (registers in hw/regs/immr.h; the two I2C units and the local bus controller are mapped
// separately).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/board_config.h"
#include "hw/bus.h"
#include "hw/regs/immr.h"

namespace hw {

class Immr : public BusDevice {
public:
    using Expired = std::function<void()>;
    Immr(const BoardConfig& config, std::function<bool()> usbPresent, Expired watchdogExpired);
    ~Immr() override;
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;

    std::uint32_t busHz() const { return busHz_; }
    void supervise(std::uint64_t nowNs);
    // The host held the board up for ns: the watchdog counts only the time that ran.
    void lapse(std::uint64_t ns);
    void setUsbOvercurrent(bool active);

private:
    struct Gpt {
        std::uint16_t mdr = 0, rfr = 0, cnr = 0, evr = 0, psr = 0;
        std::uint32_t generation = 0;
        bool running = false;
        std::uint64_t startNs = 0;
        std::uint64_t counts = 0;
    };
    struct Pit {
        std::uint32_t cnr = 0, ldr = 0, psr = 0, evr = 0;
        std::uint32_t lapsed = 0;  // kPtlapse
        std::uint32_t generation = 0;
        bool running = false;
        std::uint64_t startNs = 0;
        std::uint64_t counts = 0;
    };

    static void pitFire(void* raw);
    static void pitLapse(void* raw, std::uint64_t nowNs);
    void pitExpire();  // lock held
    static void gptFire(void* raw);
    void pitUpdate();             // lock held
    void pitSchedule();           // lock held
    void gptUpdate(int timer);    // lock held
    void gptSchedule(int timer);  // lock held
    // Due at `atNs` (clockNowNs time).
    void addOneShot(const char* name, std::uint64_t atNs, void (*routine)(void*), int timer, std::uint32_t generation);
    std::uint64_t deadlineNs(std::uint64_t startNs, std::uint64_t counts) const;
    std::uint16_t* gptRegister(std::uint32_t offset, int* timer);
    bool usbConnected();  // lock held

    std::mutex lock_;
    const std::uint32_t busHz_;
    const std::uint32_t spmr_;
    const std::uint8_t boardVersion_;
    std::function<bool()> usbPresent_;
    bool usbLooked_ = false;  // the stick's folder was looked at, at usbLookedNs_, and found usbSeen_
    bool usbSeen_ = false;
    std::uint64_t usbLookedNs_ = 0;
    Expired watchdogExpired_;
    bool usbOvercurrent_;
    std::uint32_t portIndicator_ = 0;
    std::uint32_t gpdir_ = 0, gpdat_ = 0;
    std::uint32_t lblawar0_ = 0, spcr_ = 0, acr_ = 0, sccr_ = 0;  // held for the first initialisation
    std::uint32_t swcrr_ = 0;
    std::uint16_t swsrrLast_ = 0;
    std::uint64_t swLastServiceNs_ = 0;
    bool swExpired_ = false;
    std::uint8_t gtcfr_[2] = {regs::immr::kGtcfrAtReset, regs::immr::kGtcfrAtReset};
    struct FireArg;
    // One-shots in flight, and spent ones kept for the next: re-arming at every expiry allocates
    // nothing.
    std::vector<std::unique_ptr<FireArg>> fireArgs_;
    Gpt gpt_[4];
    Pit pit_;
};

// Bus clock of a reset configuration (SPMF, core PLL): the board's clock table.
std::uint32_t busClockHz(std::uint8_t spmf, std::uint8_t corePll);

}  // namespace hw
