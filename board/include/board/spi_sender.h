#pragma once
// The FPGA's backplane interface: sizes the backplane at start-up, loads one slot's enabled
// messages into the FPGA's 16 message buffers per tick and starts their transfer, stores the
// replies when the transfer completes, resets every module on power failure, and restarts the
// board when the backplane misbehaves.
#include <atomic>
#include <cstdint>

#include "board/spi_message.h"

class SysQuillmereQ5810SpiMessageSender : public ScheduledMessageSender {
public:
    static constexpr std::uint16_t kSizeUnknown = 0xFFFF;
    static constexpr std::uint16_t kSizeBad = 0xFFFE;
    static constexpr int kMaxMessages = 16;

    // Finds the FPGA, sizes the backplane, sets the subslot timing and connects the transfer-
    // complete and backplane-error interrupts; each step is a self-test report.
    SysQuillmereQ5810SpiMessageSender();
    ~SysQuillmereQ5810SpiMessageSender() override;

    void send(ScheduledMessage* head) override;

    static void transferCompleteInterrupt(std::intptr_t unused);
    static void backplaneErrorInterrupt(std::intptr_t unused);
    static void checkBackplane();
    // Sizes the backplane first while the size is unknown; a bad switch, or an FPGA that never
    // finishes sizing, fails self-test step 30 (the board halts).
    static std::uint16_t getBackplaneSize();
    static void powerDown();

    static SysQuillmereQ5810SpiMessageSender* singleton;
    // Messages loaded in the transfer in progress; 0 when none is pending.
    static int numberOfMessages() { return m_numberOfMessages.load(); }
    // Messages the sender refused to load (a 17th in one slot, more than 56 characters) and
    // timing fields that did not fit their width; each is a driver's programming error.
    static std::uint32_t refusedMessages() { return m_refused.load(); }
    static std::uint32_t clampedTimings() { return m_clampedTimings.load(); }

private:
    friend void sysQuillmereSpiBRelIoHookBackplaneSize();
    friend void spiSenderResetForTest();
    static void loadBuffer(int index, SpiScheduledMessage& message);

    static std::atomic<std::uint32_t> m_pciConfigBase;
    static std::atomic<std::uint32_t> m_pciMessageBase;
    static std::atomic<std::uint32_t> m_pciGpioBase;
    static std::atomic<std::uint16_t> m_backplaneSize;
    static std::atomic<int> m_numberOfMessages;
    static ScheduledMessage* m_messages[kMaxMessages];
    static std::atomic<std::uint32_t> m_refused;
    static std::atomic<std::uint32_t> m_clampedTimings;
};

// The sizing step; also the routine run when the partner releases the I/O bus.
void sysQuillmereSpiBRelIoHookBackplaneSize();

// 0 without a backplane, else its slots (2..16); sizes first when still unknown.
std::uint16_t sysQuillmereSpiGetMaxNumberOfModules();
void sysQuillmereQ5810SpiMessageSenderPowerDown();
// The hook told of transfer overruns ("Overrun") and backplane errors (the code in two hex digits).
using SpiBackplaneTestHook = void (*)(char* text);
void sysQuillmereSpiBackplaneFailHookAdd(SpiBackplaneTestHook hook);
int sysQuillmereSpiTestBus();
void sysQuillmereSpiBackplanePresentCheck();
// Diagnostic: the board looks failed to a redundant partner (watchdog relay forced, status LEDs
// off) while it keeps its own watchdogs served, until sysQuillmereSpiPlayDeadExit.
int sysQuillmereSpiPlayDead();
int sysQuillmereSpiPlayDeadExit();
