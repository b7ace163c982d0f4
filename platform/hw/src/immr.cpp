/*
 * Emulates a block of processor registers whose timers do not tick: starting one records a start
 * time and a total of bus clock counts, and a kernel source is armed for the moment that total is
 * reached. When the source fires, its routine takes lock_, drops the expiry if the timer has been
 * stopped or restarted since, sets the event bit, re-arms if needed, and raises the interrupt
 * after releasing the lock. The watchdog has no source of its own and expires only when supervise
 * is called. Register accesses and timer routines share all state under lock_.
 */
#include "immr.h"

#include <algorithm>
#include <cstdint>

#include "hw/interrupts.h"
#include "hw/regs/immr.h"
#include "kernel/clock.h"

namespace hw {
namespace {

using namespace regs::immr;
// Indexed by the timer number, 0 to 3, that gptFire takes from its FireArg.
constexpr int kGptVectors[4] = {kVectorGpt1, kVectorGpt2, kVectorGpt3, kVectorGpt4};

// The port status register is held in the opposite byte order to the bus, so both its read and its
// write pass through here.
std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }

// The port's connect status follows the stick's folder. The engine and the LED driver read the
// port several times a cycle, so the folder is looked at once in this time at most (a port too
// settles an attach for a debounce interval of 100 ms before it reports it).
constexpr std::uint64_t kUsbLookNs = 100000000;

}  // namespace

// What a kernel source hands back when it fires. The kernel holds a raw pointer to it, so an armed
// one must neither move nor be reused; the unique_ptr keeps its address fixed while the vector
// grows.
struct Immr::FireArg {
    Immr* immr = nullptr;
    int timer = 0;
    // The timer's generation when this was armed; a different value at firing means the timer was
    // stopped or restarted meanwhile.
    std::uint32_t generation = 0;
    bool armed = false;  // its kernel source has not fired yet
    kernel::SourceId source = -1;
};

// Sources still pending hold pointers into fireArgs_, so they are removed before that storage
// goes.
Immr::~Immr() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& arg : fireArgs_) {
        if (arg->armed) kernel::sourceRemove(arg->source);
    }
}

// Call with lock_ held: a source that fires at once then waits in its routine until arg->source is
// stored, and no other caller can take the same spent entry.
void Immr::addOneShot(const char* name, std::uint64_t atNs, void (*routine)(void*), int timer,
                      std::uint32_t generation) {
    FireArg* arg = nullptr;
    for (const auto& spent : fireArgs_) {
        if (!spent->armed) {
            arg = spent.get();
            break;
        }
    }
    if (arg == nullptr) arg = fireArgs_.emplace_back(std::make_unique<FireArg>()).get();
    *arg = FireArg{this, timer, generation, true};
    // The periodic interval timer (timer -1) is a tick re-armed at every expiry: it may run in the
    // kernel's batch of periodic firings, and after a stall the expiries that passed are counted
    // (pitLapse); the general-purpose timers time short waits exactly.
    if (timer < 0) {
        arg->source = kernel::sourceAddTimerStep(name, atNs, routine, arg, pitLapse);
    } else {
        // This source takes a delay, not a point in time. A deadline already past gives 0 instead
        // of wrapping round to a huge unsigned delay.
        const std::uint64_t now = kernel::clockNowNs();
        arg->source = kernel::sourceAddOneShot(name, atNs > now ? atNs - now : 0, routine, arg);
    }
}

// Both fields must match a row: (2, 4) gives 133000000, while (2, 34) matches none and gets the
// default of 165000000.
std::uint32_t busClockHz(std::uint8_t spmf, std::uint8_t corePll) {
    struct Row {
        std::uint8_t spmf, corePll;
        std::uint32_t busMHz;
    };
    static constexpr Row kRows[] = {{2, 2, 133}, {3, 34, 200}, {4, 66, 266}, {2, 4, 133}, {3, 36, 200}, {5, 4, 165}};
    for (const Row& r : kRows) {
        if (r.spmf == spmf && r.corePll == corePll) return r.busMHz * 1000000u;
    }
    return 165000000u;
}

Immr::Immr(const BoardConfig& config, std::function<bool()> usbPresent, Expired watchdogExpired)
    : busHz_(busClockHz(config.spmf, config.corePll)),
      spmr_(static_cast<std::uint32_t>(config.spmf & kSpmrSpmfMask) << kSpmrSpmfShift |
            static_cast<std::uint32_t>(config.corePll & kSpmrCorePllMask) << 16),
      boardVersion_(config.boardVersion),
      usbPresent_(std::move(usbPresent)),
      watchdogExpired_(std::move(watchdogExpired)),
      usbOvercurrent_(config.usbOvercurrent) {}

// Turns counts since the start into a clock time: 165000 counts at 165 MHz are 1000000 ns. The
// product needs 128 bits, since 64 would overflow after about 112 seconds at that rate. As counts
// is a running total, the rounding down does not add up from one expiry to the next.
std::uint64_t Immr::deadlineNs(std::uint64_t startNs, std::uint64_t counts) const {
    return startNs + static_cast<std::uint64_t>(static_cast<unsigned __int128>(counts) * 1000000000u / busHz_);
}

// Answers from the last look until kUsbLookNs has passed. usbLooked_ forces the first look
// whatever the clock reads. The callback runs with lock_ held, so it must not call back into a
// method that takes the lock.
bool Immr::usbConnected() {
    if (!usbPresent_) return false;
    const std::uint64_t now = kernel::clockNowNs();
    if (!usbLooked_ || now - usbLookedNs_ >= kUsbLookNs) {
        usbSeen_ = usbPresent_();
        usbLooked_ = true;
        usbLookedNs_ = now;
    }
    return usbSeen_;
}

std::uint32_t Immr::busRead(std::uint32_t offset, int width) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
        case ImmrRegs::kSwcrr.offset(): return swcrr_;
        case ImmrRegs::kPtcnr.offset(): return pit_.cnr;
        case ImmrRegs::kPtldr.offset(): return pit_.ldr;
        case ImmrRegs::kPtpsr.offset(): return pit_.psr;
        case ImmrRegs::kPtevr.offset(): return pit_.evr;
        case ImmrRegs::kPtlapse.offset(): return pit_.lapsed;
        case ImmrRegs::gtmConfig(0).offset(): return gtcfr_[0];
        case ImmrRegs::gtmConfig(2).offset(): return gtcfr_[1];
        case ImmrRegs::kSpmr.offset(): return spmr_;
        case ImmrRegs::kLblawar0.offset(): return lblawar0_;
        case ImmrRegs::kSpcr.offset(): return spcr_;
        case ImmrRegs::kAcr.offset(): return acr_;
        case ImmrRegs::kSccr.offset(): return sccr_;
        case ImmrRegs::kGpdir.offset(): return gpdir_;
        case ImmrRegs::kGpdat.offset(): {
            // Strap pins pulled low read as 1: each pin shows the complement of its version bit.
            const std::uint32_t v = boardVersion_;
            std::uint32_t pins = 0;
            // Version 5 is binary 0101: bits 3 and 1 are clear, so kStrapVersion3 and
            // kStrapVersion1 read as 1.
            if ((v & 8) == 0) pins |= kStrapVersion3;
            if ((v & 4) == 0) pins |= kStrapVersion2;
            if ((v & 2) == 0) pins |= kStrapVersion1;
            if ((v & 1) == 0) pins |= kStrapVersion0;
            // Pins set as outputs read back the written latch; inputs show the straps.
            return (gpdat_ & gpdir_) | (pins & ~gpdir_);
        }
        case ImmrRegs::kPortsc.offset(): {
            const bool present = usbConnected();
            const std::uint32_t logical = (present ? kPortscConnected | kPortscEnabled : 0u) |
                                          (usbOvercurrent_ ? kPortscOvercurrent : 0u) |
                                          (portIndicator_ & kPortscIndicator);
            return swap32(logical);
        }
        default: break;
    }
    int timer = 0;
    // The timer registers are 16 bits wide; an access of another width reads 0 here and is ignored
    // in busWrite.
    if (std::uint16_t* reg = gptRegister(offset, &timer)) return width == 2 ? *reg : 0;
    return 0;
}

void Immr::busWrite(std::uint32_t offset, std::uint32_t value, int width) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
        case ImmrRegs::kSwcrr.offset():
            // Writing the control register also counts as a service and lets an expired watchdog
            // report again.
            swcrr_ = value;
            swLastServiceNs_ = kernel::clockNowNs();
            swExpired_ = false;
            return;
        case ImmrRegs::kSwsrr.offset(): {
            const auto v = static_cast<std::uint16_t>(value);
            // Only the second key written directly after the first restarts the count; another
            // value in between means beginning again with the first key.
            if (swsrrLast_ == kSwsrrKey1 && v == kSwsrrKey2) swLastServiceNs_ = kernel::clockNowNs();
            swsrrLast_ = v;
            return;
        }
        case ImmrRegs::kPtcnr.offset():
            pit_.cnr = value;
            pitUpdate();
            return;
        case ImmrRegs::kPtldr.offset():
            pit_.ldr = value;
            pitUpdate();
            return;
        // No update is needed: the prescaler is read when the timer starts and at each expiry, so
        // a running period keeps its length.
        case ImmrRegs::kPtpsr.offset(): pit_.psr = value; return;
        case ImmrRegs::kPtevr.offset():
            // Event bits clear where 1 is written, while any write at all zeroes the lapse count.
            // A driver must read kPtlapse before acknowledging.
            pit_.evr &= ~value;
            pit_.lapsed = 0;
            return;
        case ImmrRegs::gtmConfig(0).offset():
        case ImmrRegs::gtmConfig(2).offset(): {
            const int half = offset == ImmrRegs::gtmConfig(0).offset() ? 0 : 1;
            const std::uint8_t old = gtcfr_[half];
            gtcfr_[half] = static_cast<std::uint8_t>(value);
            // One configuration register serves two timers, so both are checked again: half 1
            // covers timers 2 and 3.
            for (int t = half * 2; t < half * 2 + 2; ++t) {
                const int shift = gtmConfigShift(t);
                // The counter is cleared only when the bit goes from 0 to 1, so rewriting it as 1
                // changes nothing.
                if (((value >> shift) & kGtcfrReset) != 0 && ((old >> shift) & kGtcfrReset) == 0)
                    gpt_[t].cnr = 0;  // reset
                gptUpdate(t);
            }
            return;
        }
        case ImmrRegs::kLblawar0.offset(): lblawar0_ = value; return;
        case ImmrRegs::kSpcr.offset(): spcr_ = value; return;
        case ImmrRegs::kAcr.offset(): acr_ = value; return;
        case ImmrRegs::kSccr.offset(): sccr_ = value; return;
        case ImmrRegs::kGpdir.offset(): gpdir_ = value; return;
        case ImmrRegs::kGpdat.offset(): gpdat_ = value; return;
        case ImmrRegs::kPortsc.offset(): portIndicator_ = swap32(value) & kPortscIndicator; return;
        default: break;
    }
    int timer = 0;
    if (std::uint16_t* reg = gptRegister(offset, &timer); reg != nullptr && width == 2) {
        if (offset >= ImmrRegs::gtmEvent(0).offset() && offset < ImmrRegs::gtmPrescale(0).offset()) {
            *reg = static_cast<std::uint16_t>(*reg & ~value);  // event bits clear when written 1
        } else {
            *reg = static_cast<std::uint16_t>(value);
            // Starts or stops the timer if its run conditions changed; a timer already running
            // takes new values at its next gptSchedule.
            gptUpdate(timer);
        }
    }
}

// Finds the live field behind an offset, to be used only while lock_ is held. Without a match it
// returns null and leaves *timer untouched.
std::uint16_t* Immr::gptRegister(std::uint32_t offset, int* timer) {
    for (unsigned t = 0; t < ImmrRegs::kGtmTimers; ++t) {
        Gpt& g = gpt_[t];
        std::uint16_t* reg = offset == ImmrRegs::gtmMode(t).offset()        ? &g.mdr
                             : offset == ImmrRegs::gtmReference(t).offset() ? &g.rfr
                             : offset == ImmrRegs::gtmCounter(t).offset()   ? &g.cnr
                             : offset == ImmrRegs::gtmEvent(t).offset()     ? &g.evr
                             : offset == ImmrRegs::gtmPrescale(t).offset()  ? &g.psr
                                                                            : nullptr;
        if (reg != nullptr) {
            *timer = static_cast<int>(t);
            return reg;
        }
    }
    return nullptr;
}

void Immr::pitUpdate() {
    // A zero load value must not run: its period would be zero and every expiry would fall due at
    // once.
    const bool run = (pit_.cnr & (kPtcnrEnable | kPtcnrInterrupt)) == (kPtcnrEnable | kPtcnrInterrupt) && pit_.ldr != 0;
    if (run && !pit_.running) {
        pit_.running = true;
        // The pending source is not removed on a stop or restart; the new generation makes pitFire
        // and pitLapse discard it.
        ++pit_.generation;
        pit_.startNs = kernel::clockNowNs();
        // With PTLDR 1000 and PTPSR 164 a period is 1000 * 165 = 165000 counts, 1 ms at 165 MHz.
        pit_.counts = static_cast<std::uint64_t>(pit_.ldr) * (pit_.psr + 1);
        pitSchedule();
    } else if (!run && pit_.running) {
        pit_.running = false;
        ++pit_.generation;
    }
}

// The counter runs on from its start whatever the host does: the next expiry is counted from there,
// never from the time the last one was served.
void Immr::pitSchedule() { addOneShot("pit", deadlineNs(pit_.startNs, pit_.counts), pitFire, -1, pit_.generation); }

// The counter expired: the event is raised and the counter reloads from PTLDR, whose value the next
// period uses.
void Immr::pitExpire() {
    pit_.evr |= 1;
    pit_.counts += static_cast<std::uint64_t>(pit_.ldr) * (pit_.psr + 1);
    pitSchedule();
}

void Immr::pitFire(void* raw) {
    auto* arg = static_cast<FireArg*>(raw);
    Immr* self = arg->immr;
    const std::uint32_t generation = arg->generation;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        // Marks the entry as spent before pitExpire runs, so the re-arm can take this same one.
        arg->armed = false;
        if (!self->pit_.running || self->pit_.generation != generation) return;
        self->pitExpire();
    }
    // Raised after the lock is released, because in interrupt context intRaise runs the connected
    // routine at once, and that routine may access these registers and take lock_.
    intRaise(kVectorPit);
}

// The host held the board up past this expiry: the expiries that passed by now are counted, and
// the last of them is raised.
void Immr::pitLapse(void* raw, std::uint64_t nowNs) {
    auto* arg = static_cast<FireArg*>(raw);
    Immr* self = arg->immr;
    const std::uint32_t generation = arg->generation;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        arg->armed = false;
        Pit& pit = self->pit_;
        if (!pit.running || pit.generation != generation) return;
        const std::uint64_t period = static_cast<std::uint64_t>(pit.ldr) * (pit.psr + 1);
        const auto ran = static_cast<std::uint64_t>(
            static_cast<unsigned __int128>(nowNs > pit.startNs ? nowNs - pit.startNs : 0) * self->busHz_ / 1000000000u);
        // Counts the whole periods missed beyond the expiry being served. With a period of 1000,
        // counts at 1000 and ran at 4500, passed is 3: counts moves to 4000, pitExpire sets the
        // next expiry at 5000, and lapsed grows by 3. The period check prevents a division by
        // zero.
        const std::uint64_t passed = ran > pit.counts && period != 0 ? (ran - pit.counts) / period : 0;
        pit.counts += passed * period;
        pit.lapsed = static_cast<std::uint32_t>(std::min<std::uint64_t>(pit.lapsed + passed, UINT32_MAX));
        self->pitExpire();
    }
    intRaise(kVectorPit);
}

void Immr::gptUpdate(int timer) {
    Gpt& g = gpt_[timer];
    // Each configuration byte holds two timers four bits apart: timer 3 is in gtcfr_[1], shifted
    // by 4.
    const int shift = (timer % 2) * 4;
    const bool stopped = ((gtcfr_[timer / 2] >> shift) & kGtcfrStop) != 0;
    const bool run = !stopped && (g.mdr & kGtmdrClockSource) != 0 && (g.mdr & kGtmdrInterrupt) != 0 && g.rfr != 0;
    if (run && !g.running) {
        g.running = true;
        ++g.generation;
        g.startNs = kernel::clockNowNs();
        // Starts from zero because gptSchedule adds the first period itself.
        g.counts = 0;
        gptSchedule(timer);
    } else if (!run && g.running) {
        g.running = false;
        ++g.generation;
    }
}

void Immr::gptSchedule(int timer) {
    Gpt& g = gpt_[timer];
    // The period is (high byte of the mode + 1) * (prescaler + 1) * reference: 4, 32 and 1000 give
    // 5 * 33 * 1000 = 165000 counts. The cast comes first because the largest product does not fit
    // in 32 bits.
    g.counts += static_cast<std::uint64_t>((g.mdr >> 8) + 1) * (g.psr + 1u) * g.rfr;
    addOneShot("gpt", deadlineNs(g.startNs, g.counts), gptFire, timer, g.generation);
}

void Immr::gptFire(void* raw) {
    auto* arg = static_cast<FireArg*>(raw);
    Immr* self = arg->immr;
    // Copied out because gptSchedule may refill this same entry, and the vector is still needed
    // after that.
    const int timer = arg->timer;
    const std::uint32_t generation = arg->generation;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        arg->armed = false;
        Gpt& g = self->gpt_[timer];
        if (!g.running || g.generation != generation) return;
        g.evr |= kGtevrReference;
        if ((g.mdr & kGtmdrRestart) != 0) {
            self->gptSchedule(timer);  // restart at the reference
        } else {
            // Without restart the timer ends here; the next gptUpdate that finds the run
            // conditions met begins a new wait.
            g.running = false;
            ++g.generation;
        }
    }
    intRaise(kGptVectors[timer]);
}

void Immr::supervise(std::uint64_t nowNs) {
    bool expired = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if ((swcrr_ & kSwcrrEnable) != 0 && !swExpired_) {
            // A count field of 1000 with the prescaler on is 65536000 counts, about 397 ms at 165
            // MHz.
            const std::uint64_t count = (swcrr_ >> kSwcrrCountShift) * ((swcrr_ & kSwcrrPrescale) != 0 ? 65536u : 1u);
            // A task may serve the watchdog after the supervisor read the time: no time has passed.
            const std::uint64_t since = nowNs > swLastServiceNs_ ? nowNs - swLastServiceNs_ : 0;
            if (since > deadlineNs(0, count)) {
                // Latched so that one expiry is reported once, until the control register is
                // written again. Without kSwcrrReset it is latched but the callback is not called.
                swExpired_ = true;
                expired = (swcrr_ & kSwcrrReset) != 0;
            }
        }
    }
    // Called without the lock, so the callback may use this object.
    if (expired && watchdogExpired_) watchdogExpired_();
}

void Immr::lapse(std::uint64_t ns) {
    std::lock_guard<std::mutex> guard(lock_);
    // Moving the last service forward by the pause takes the pause out of the elapsed time: served
    // at 10 s and held for 3 s counts as served at 13 s. The cap keeps it from landing in the
    // future.
    swLastServiceNs_ = std::min(swLastServiceNs_ + ns, kernel::clockNowNs());
}

void Immr::setUsbOvercurrent(bool active) {
    std::lock_guard<std::mutex> guard(lock_);
    usbOvercurrent_ = active;
}

}  // namespace hw
