#pragma once
// The backplane's time-slot schedule: one I/O cycle of 128 slots, one slot per FPGA tick (1024 Hz),
// so a cycle lasts 125 ms. Each slot has at most one command (run at the start of the slot) and a
// list of messages sorted by subslot that the sender shifts over the backplane as one transfer.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "board/spi_message.h"

using SlotCommand = void (*)(unsigned long argument);

class MessageScheduler {
public:
    MessageScheduler(unsigned numberOfSlots, unsigned numberOfSubslots, ScheduledMessageSender* sender);
    MessageScheduler(const MessageScheduler&) = delete;
    MessageScheduler& operator=(const MessageScheduler&) = delete;
    virtual ~MessageScheduler() = default;

    // 1, or 0 (nothing changed) for a slot beyond the table or one that has a command already.
    unsigned scheduleCommand(unsigned slot, SlotCommand command, unsigned long argument);
    unsigned descheduleCommand(unsigned slot);
    // Inserts before the first message whose subslot is not smaller (newest first among equals).
    virtual unsigned scheduleMessageAtSubslot(unsigned slot, unsigned subslot, ScheduledMessage* message);
    // Appends at the end of the list in the last subslot.
    unsigned scheduleMessageAtEnd(unsigned slot, ScheduledMessage* message);
    unsigned descheduleMessage(unsigned slot, ScheduledMessage* message);

    // One FPGA tick, at interrupt level.
    void schedule();
    // Ticks that passed while the host held the board up (a stopped process), before the tick
    // being served: the slot position moves on by as many, with no command run and no message sent.
    void lapse(std::uint32_t ticks);
    // Passes of slot 0 (cycles), run or lapsed, since construction; wraps at 2^32.
    std::uint32_t cyclesPassed() const { return m_cyclesPassed.load(); }
    void setNextSlot(unsigned slot);
    void schedulerSlowdown();
    void schedulerSpeedup(unsigned slot);
    void disableMessageSending();
    void enableMessageSending();

    unsigned getNumberOfSlots() const { return m_numberOfSlots; }
    unsigned getNumberOfSubslots() const { return m_numberOfSubslots; }
    ScheduledMessageSender* getSender() const { return m_sender; }
    unsigned getCurrentSlot() const { return m_currentSlot.load(); }
    bool sendingEnabled() const { return m_sendingEnabled.load(); }
    ScheduledMessage* firstMessage(unsigned slot) const;
    std::int32_t pendingTimeSlip() const { return m_pendingTimeSlip.load(); }
    void setPendingTimeSlip(std::int32_t ticks) { m_pendingTimeSlip.store(ticks); }
    // Takes one tick off the pending slip: skips the expendable slot (positive) or idles a tick.
    void consumeTimeSlip(unsigned expendableSlot);

    void print(FILE* out, bool all);
    void printTime(FILE* out);

private:
    std::atomic<std::int32_t> m_pendingTimeSlip{0};
    std::unique_ptr<std::atomic<SlotCommand>[]> m_commands;
    std::unique_ptr<std::atomic<unsigned long>[]> m_commandArguments;
    std::unique_ptr<ScheduledMessage*[]> m_messageLists;
    unsigned m_numberOfSlots;
    unsigned m_numberOfSubslots;
    std::atomic<unsigned> m_currentSlot{0};
    std::atomic<std::uint32_t> m_cyclesPassed{0};
    ScheduledMessageSender* m_sender;
    std::atomic<bool> m_sendingEnabled{true};
    std::atomic<bool> m_slowdown{false};
    std::atomic<bool> m_speedup{false};
    std::atomic<unsigned> m_speedupSlot;
};

// The system's one scheduler (null until the board's start-up has created it).
extern MessageScheduler* sysQuillmereSpiMessageScheduler;

// Creates the sender (which sizes the backplane) and the scheduler, and hooks the scheduler to the
// FPGA tick. The board's second-stage start-up calls it with 128.
void sysQuillmereSpiMessageSchedulerInit(int numberOfSlots);
// The FPGA tick hook: the sender's backplane check, the lapse before the tick (if any), then one
// scheduler tick.
void sysQuillmereSpiMessageSchedulerSchedule();
// Restarts the processor tick once and makes slot the next one (the secondary follows its partner).
void sysQuillmereSpiMessageSchedulerResync(unsigned slot);
// Replaces the pending slip by ms * 1024 / 1000 ticks, truncated toward zero (computed in 64 bits
// and limited to the 32-bit range, so no offset can wrap into one of the other sign).
void sysQuillmereSpiMessageSchedulerSetTimeSlipOffset(int milliseconds);
void sysQuillmereSpiMessageSchedulerTimeSlip(unsigned expendableSlot);
// The pending slip in ticks for an offset in milliseconds.
std::int32_t spiTimeSlipTicks(std::int64_t milliseconds);
