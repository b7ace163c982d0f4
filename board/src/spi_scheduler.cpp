// The 128-slot backplane schedule.
#include "board/spi_scheduler.h"

#include <limits>

#include "board/spi_sender.h"
#include "board/ticks.h"
#include "board_log.h"
#include "driver_state.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

// Null until the init routine has built the whole scheduler; the routines below that are called
// from outside test it and do nothing while it is null.
MessageScheduler* sysQuillmereSpiMessageScheduler = nullptr;

namespace {
// A scoped interrupt lock. The lists are edited in task context while the tick sends them; the
// slot discipline keeps a driver off the slots being sent, and the lock keeps one edit whole.
class IntLocked {
public:
    // The key holds the earlier lock state and goes back in the destructor, so every return path
    // of an edit unlocks. Copying is forbidden because a copy would give the same key back twice.
    IntLocked() : key_(intLock()) {}
    ~IntLocked() { intUnlock(key_); }
    IntLocked(const IntLocked&) = delete;
    IntLocked& operator=(const IntLocked&) = delete;

private:
    int key_;
};
}  // namespace

MessageScheduler::MessageScheduler(unsigned numberOfSlots, unsigned numberOfSubslots, ScheduledMessageSender* sender)
    : m_commands(new std::atomic<SlotCommand>[numberOfSlots]),
      m_commandArguments(new std::atomic<unsigned long>[numberOfSlots]),
      m_messageLists(new ScheduledMessage*[numberOfSlots]()),
      m_numberOfSlots(numberOfSlots),
      m_numberOfSubslots(numberOfSubslots),
      m_sender(sender),
      m_speedupSlot(numberOfSlots) {
    // The two command arrays are stored one by one so that no slot starts with a stray command;
    // the list heads are already null from their initialiser.
    for (unsigned i = 0; i < numberOfSlots; ++i) {
        m_commands[i].store(nullptr);
        m_commandArguments[i].store(0);
    }
}

// Returns 0 for a slot out of range or already taken. To replace a command, deschedule the old one
// first.
unsigned MessageScheduler::scheduleCommand(unsigned slot, SlotCommand command, unsigned long argument) {
    if (slot >= m_numberOfSlots) return 0;
    IntLocked lock;
    if (m_commands[slot].load() != nullptr) return 0;  // the first caller keeps the slot
    // The argument goes in before the command: schedule() tests the command first, so it must
    // never find one whose argument is not there yet.
    m_commandArguments[slot].store(argument);
    m_commands[slot].store(command);
    return 1;
}

unsigned MessageScheduler::descheduleCommand(unsigned slot) {
    if (slot >= m_numberOfSlots) return 0;
    m_commands[slot].store(nullptr);
    return 1;
}

// Keeps the slot's list in rising subslot order, which the sender needs because it encodes the
// step from one message to the next. The message must not be in a list already, as its link is
// overwritten.
unsigned MessageScheduler::scheduleMessageAtSubslot(unsigned slot, unsigned subslot, ScheduledMessage* message) {
    if (slot >= m_numberOfSlots || subslot >= m_numberOfSubslots || message == nullptr) return 0;
    IntLocked lock;
    message->setSlot(slot);
    message->setSubslot(subslot);
    ScheduledMessage* previous = nullptr;
    ScheduledMessage* at = m_messageLists[slot];
    // The strict comparison puts a new message ahead of those with the same subslot: adding
    // subslot 2 to 0, 2, 3 places it between 0 and the old 2.
    while (at != nullptr && at->getSubslot() < subslot) {
        previous = at;
        at = at->getNext();
    }
    message->setNext(at);
    if (previous == nullptr) {
        m_messageLists[slot] = message;
    } else {
        previous->setNext(message);
    }
    return 1;
}

unsigned MessageScheduler::scheduleMessageAtEnd(unsigned slot, ScheduledMessage* message) {
    if (slot >= m_numberOfSlots || message == nullptr) return 0;
    IntLocked lock;
    message->setSlot(slot);
    // The highest subslot keeps the list in order whatever is already there. With four subslots
    // that is 3, and here the message goes behind its equals, not before them.
    message->setSubslot(m_numberOfSubslots - 1);
    message->setNext(nullptr);
    ScheduledMessage* last = m_messageLists[slot];
    if (last == nullptr) {
        m_messageLists[slot] = message;
        return 1;
    }
    while (last->getNext() != nullptr) last = last->getNext();
    last->setNext(message);
    return 1;
}

// The slot must be the one that holds the message: its link is cleared even when the search does
// not find it. The result is 1 in both cases and 0 only for bad arguments.
unsigned MessageScheduler::descheduleMessage(unsigned slot, ScheduledMessage* message) {
    if (slot >= m_numberOfSlots || message == nullptr) return 0;
    IntLocked lock;
    ScheduledMessage* previous = nullptr;
    for (ScheduledMessage* at = m_messageLists[slot]; at != nullptr; previous = at, at = at->getNext()) {
        if (at != message) continue;
        if (previous == nullptr) {
            m_messageLists[slot] = at->getNext();
        } else {
            previous->setNext(at->getNext());
        }
        break;
    }
    message->setNext(nullptr);
    return 1;
}

ScheduledMessage* MessageScheduler::firstMessage(unsigned slot) const {
    return slot < m_numberOfSlots ? m_messageLists[slot] : nullptr;
}

// Serves one slot per tick. The command runs before the list head is read, so a command may change
// this slot's messages or switch sending off and have it count in the same tick.
void MessageScheduler::schedule() {
    // The exchange consumes the request, so one slowdown costs one tick: nothing is sent, the slot
    // stays where it is and the next tick serves it.
    if (m_slowdown.exchange(false)) return;  // the whole schedule moves one tick later
    const unsigned slot = m_currentSlot.load();
    if (slot == 0) m_cyclesPassed.fetch_add(1);
    if (SlotCommand command = m_commands[slot].load()) command(m_commandArguments[slot].load());
    ScheduledMessage* head = m_messageLists[slot];
    if (head != nullptr && m_sendingEnabled.load()) m_sender->send(head);
    unsigned next = slot + 1;
    // The request waits until the named slot is next, then passes over its command and messages:
    // with slot 5 named, 6 follows 4. Slot 0 cannot be skipped, since next is at least 1 here.
    if (m_speedup.load() && next == m_speedupSlot.load()) {
        m_speedup.store(false);
        ++next;
    }
    // The test is >= because skipping the last slot leaves next one beyond the end.
    if (next >= m_numberOfSlots) next = 0;
    m_currentSlot.store(next);
}

// Catches up with ticks that went by unserved. Only the position and the cycle count move; the
// commands and messages of those slots are dropped, not sent late.
void MessageScheduler::lapse(std::uint32_t ticks) {
    if (ticks == 0) return;
    const std::uint64_t slot = m_currentSlot.load();
    const std::uint64_t n = m_numberOfSlots;
    // The slots slot .. slot + ticks - 1 pass; those that are slot 0 are cycles.
    const std::uint64_t passes = (slot + ticks + n - 1) / n - (slot + n - 1) / n;
    // With 128 slots, slot 126 and 4 ticks, the slots 126, 127, 0 and 1 pass: 257 / 128 - 253 /
    // 128 = 2 - 1 = 1 cycle, and the next slot is 130 % 128 = 2.
    m_cyclesPassed.fetch_add(static_cast<std::uint32_t>(passes));
    m_currentSlot.store(static_cast<unsigned>((slot + ticks) % n));
}

void MessageScheduler::setNextSlot(unsigned slot) { m_currentSlot.store(slot < m_numberOfSlots ? slot : 0); }
void MessageScheduler::schedulerSlowdown() { m_slowdown.store(true); }

void MessageScheduler::schedulerSpeedup(unsigned slot) {
    // The slot is stored before the flag, so a tick that sees the flag also sees the slot it
    // belongs to.
    m_speedupSlot.store(slot);
    m_speedup.store(true);
}

void MessageScheduler::disableMessageSending() {
    // The flag falls before the abort; the other way round, a tick in between could start a new
    // transfer after it.
    m_sendingEnabled.store(false);
    m_sender->abort();
}

void MessageScheduler::enableMessageSending() { m_sendingEnabled.store(true); }

// Works off one tick of the slip per call: a positive slip skips the expendable slot, a negative
// one holds the schedule for a tick. A slip of 3 therefore takes three calls.
void MessageScheduler::consumeTimeSlip(unsigned expendableSlot) {
    const std::int32_t slip = m_pendingTimeSlip.load();
    if (slip > 0) {
        m_pendingTimeSlip.store(slip - 1);
        schedulerSpeedup(expendableSlot);
    } else if (slip < 0) {
        m_pendingTimeSlip.store(slip + 1);
        schedulerSlowdown();
    }
}

void MessageScheduler::print(FILE* out, bool all) {
    for (unsigned slot = 0; slot < m_numberOfSlots; ++slot) {
        for (ScheduledMessage* m = m_messageLists[slot]; m != nullptr; m = m->getNext()) {
            if (!all && m->getEnable() == 0) continue;
            taskDelay(1);  // the console keeps up with a long listing
            std::fprintf(out, "Slot = %d\r\n", static_cast<int>(slot));
            m->print(out);
        }
    }
    printTime(out);
}

void MessageScheduler::printTime(FILE* out) {
    unsigned long microseconds = 0;
    unsigned slot = 0;
    m_sender->getLongestSlot(&microseconds, &slot);
    std::fprintf(out, "Longset slot=%u (%luuS)\r\n", slot, microseconds);
}

std::int32_t spiTimeSlipTicks(std::int64_t milliseconds) {
    // At 60 ticks a second, -25 ms is -1500 / 1000 = -1 tick, so a part of a tick is dropped in
    // either direction. Results beyond 32 bits are held at the limits.
    const std::int64_t ticks = milliseconds * kernel::boardTickRate() / 1000;  // C++ division truncates toward zero
    if (ticks > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (ticks < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(ticks);
}

// Only the first successful call has an effect; later ones return at once.
void sysQuillmereSpiMessageSchedulerInit(int numberOfSlots) {
    if (sysQuillmereSpiMessageScheduler != nullptr || numberOfSlots <= 0) return;
    auto* sender = new (std::nothrow) SysQuillmereQ5810SpiMessageSender();
    if (sender == nullptr) {
        board::log("SPI scheduler: no memory for the sender\n");
        return;
    }
    // Four subslots match the sender, which gives each step between messages two bits.
    auto* scheduler = new (std::nothrow) MessageScheduler(static_cast<unsigned>(numberOfSlots), 4, sender);
    if (scheduler == nullptr) {
        board::log("SPI scheduler: no memory for the scheduler\n");
        return;
    }
    // The pointer is set before the hook is added, so the first tick already finds the scheduler.
    sysQuillmereSpiMessageScheduler = scheduler;
    sysQuillmereFpgaRTCPtiHookAdd(sysQuillmereSpiMessageSchedulerSchedule);
}

void sysQuillmereSpiMessageSchedulerSchedule() {
    SysQuillmereQ5810SpiMessageSender::checkBackplane();
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler) {
        // Missed ticks are counted off first, so schedule() serves the slot that is due now and
        // not the one that was due when the ticks stopped.
        s->lapse(sysQuillmereFpgaRTCPtiLapsed());
        s->schedule();
    }
}

void sysQuillmereSpiMessageSchedulerResync(unsigned slot) {
    sysQuillmerePtiRestart();
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler) s->setNextSlot(slot);
}

void sysQuillmereSpiMessageSchedulerSetTimeSlipOffset(int milliseconds) {
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler) s->setPendingTimeSlip(spiTimeSlipTicks(milliseconds));
}

void sysQuillmereSpiMessageSchedulerTimeSlip(unsigned expendableSlot) {
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler) s->consumeTimeSlip(expendableSlot);
}

// The scheduler and the sender live for the life of the board; tests start each with none.
void spiSchedulerResetForTest() {
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    // The pointer is cleared before anything is deleted, so a tick meanwhile finds no scheduler.
    // The sender goes first because only the scheduler still knows it.
    sysQuillmereSpiMessageScheduler = nullptr;
    if (scheduler != nullptr) {
        delete scheduler->getSender();
        delete scheduler;
    }
    spiSenderResetForTest();
}
