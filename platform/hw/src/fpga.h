#pragma once
// The board FPGA's two PCI windows: the backplane SPI window and the control window with the
// interrupt status and masks, LEDs, watchdog line, power and battery inputs, redundancy words,
// address switches, serial-line enables and the 1024 Hz tick divided from the clock chip's 32 kHz.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "hw/board_config.h"
#include "hw/bus.h"
#include "hw/regs/fpga.h"
#include "kernel/clock.h"

namespace hw {

class FpgaSpiWindow;
class SimBackplane;

class FpgaControl : public BusDevice {
public:
    explicit FpgaControl(const BoardConfig& config);
    ~FpgaControl() override;
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;

    void attachSpi(FpgaSpiWindow* spi) { spi_ = spi; }
    void attachBackplane(SimBackplane* backplane) { backplane_ = backplane; }
    // The clock chip's 32 kHz output started or stopped.
    void set32kHz(bool running);
    // Called 64 times a second on the interrupt executor: watchdog line supervision.
    void supervise(std::uint64_t nowNs);
    // The host held the board up for ns: the watchdog counts only the time that ran.
    void lapse(std::uint64_t ns);
    // Re-evaluates the interrupt line and runs the FPGA vector while a source is pending.
    void updateIrq();

    // Inputs.
    void latchSource(std::uint8_t flag);
    void watchdogExpire(std::uint8_t reason);  // a reason of hw/regs/fpga.h
    void setPartnerLines(std::uint16_t value);
    void setBatteryGood(bool good);
    void setPsuFailed(int supply, bool failed);
    void setSwitch(std::uint8_t value);
    bool powerFailMasked();

    std::uint16_t leds();
    std::uint8_t outputs();
    std::uint16_t ownLines();
    std::uint32_t tickCount() const { return ticks_.load(); }
    bool tickRunning();

private:
    static void tickIsr(void* self);
    static void tickLapse(void* self, std::uint64_t ticks);
    void retuneTick();  // lock held
    bool pending();     // lock held

    std::mutex lock_;
    FpgaSpiWindow* spi_ = nullptr;
    SimBackplane* backplane_ = nullptr;
    std::uint8_t status_ = 0;
    std::uint8_t reason_ = 0;  // watchdog register, read side
    std::uint8_t wdLine_ = 0;  // watchdog register, write side
    std::uint8_t power_ = 0;
    std::uint8_t outputs_ = 0;
    std::uint16_t switch_ = 0xFFFF;
    std::uint8_t ledState_ = 0, ledFlash_ = 0, ledState2_ = 0, ledFlash2_ = 0;
    std::uint16_t ownLines_ = 0;
    std::uint16_t partnerLines_ = 0;
    std::uint8_t pfMask_ = regs::fpga::kPowerFailMasked;
    std::uint16_t divider_ = 0;
    bool batteryGood_ = true;
    bool clock32k_ = false;
    kernel::SourceId tickSource_ = -1;
    std::atomic<std::uint32_t> ticks_{0};
    std::uint32_t tickLapse_ = 0;  // kTickLapse
    std::uint64_t lastToggleNs_ = 0;
    bool wdArmed_ = false;
    bool wdFired_ = false;
    std::uint64_t wdTimeoutNs_;
    bool wdLogOnly_;
    std::atomic<bool> dispatching_{false};
};

// The backplane engine's message buffers (their own PCI window).
class FpgaBuffers : public BusDevice {
public:
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;
    // Direct access for the engine (its lock is the SPI window's).
    std::uint8_t* bytes() { return bytes_; }

private:
    std::mutex lock_;
    std::uint8_t bytes_[regs::fpga::kBufferWindowSize] = {};
};

// The SPI window: the backplane engine's registers and interrupt flags. A transfer runs at once
// when started (the engine is far faster than a tick) and then raises its done flag.
class FpgaSpiWindow : public BusDevice {
public:
    FpgaSpiWindow(FpgaControl* control, FpgaBuffers* buffers, SimBackplane* backplane)
        : control_(control), buffers_(buffers), backplane_(backplane) {}
    std::uint32_t busRead(std::uint32_t offset, int width) override;
    void busWrite(std::uint32_t offset, std::uint32_t value, int width) override;
    bool pending();
    void transferDone();
    void error(std::uint16_t bits);
    void setSizingStalls(bool stalls);
    std::uint32_t transfers();

private:
    void runTransfer();  // lock held

    std::mutex lock_;
    FpgaControl* control_;
    FpgaBuffers* buffers_;
    SimBackplane* backplane_;
    std::uint16_t interrupts_ = 0;
    std::uint8_t subslotTiming_ = 0;
    std::uint8_t bufferCount_ = 0;
    std::uint8_t sizingStatus_ = 0;
    std::uint8_t errorCode_ = 0;
    std::uint32_t subslotDeltas_ = 0;
    bool sizingStalls_ = false;
    std::uint32_t transfers_ = 0;
};

}  // namespace hw
