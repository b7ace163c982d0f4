#pragma once
// The base of every module driver and, through its class-wide operations, the core of the I/O
// module system: one driver object per module slot built by the factory, the reset and ident
// messages that watch every slot for a fitted module, the two half-cycle callbacks the I/O task
// runs, and the operating mode with its failure flags.
//
// A slot whose expected module has no driver holds a plain QioQ5100Module: it only resets the
// module now and then and is replaced when the expected type changes. A driver never deletes
// itself: its update125mS answers the replacement and the cycle swaps it in.
#include <memory>

#include "base/types.h"
#include "io_spi/backplane_messages.h"
#include "io_spi/module_types.h"

enum QioModuleState : u32 {
    QIO_STATE_IDLE = 0,
    QIO_STATE_ACTIVE = 2,
    QIO_STATE_STANDBY = 3,
    QIO_STATE_CHANGING_TO_PRIMARY = 5,
    QIO_STATE_CHANGING_TO_SECONDARY = 6,
};

enum ChannelLedState : u8 {
    LED_STATE_OFF = 0,
    LED_STATE_ON = 1,
    LED_STATE_BLINK = 2,        // 500 ms on, 500 ms off
    LED_STATE_FLASH = 3,        // 250 ms on every 2 s
    LED_STATE_WINK = 4,         // 250 ms off every 2 s
    LED_STATE_FAST = 5,         // 125 ms on, 125 ms off
    LED_STATE_FAST_INVERT = 6,  // as 5 in the opposite phase
};

using QioUpdateCompleteHook = void (*)(u8 cycle, u32 count);
using QioCycleCompleteCheckHook = QioBoolean (*)(u8 cycle);

// The driver class the factory builds for a slot (the drivers of the module types come with their
// own code; until one exists its slots get a plain driver).
enum class QioDriverKind {
    Plain,
    AI2,
    AI3,
    AI4,
    ZI2,
    AO2Fast,
    AO2,
    Di16Fast,
    Di16Slow,
    DiFast,
    DiSlow,
    DoFast,
    DoSlow,
    Do8,
    Do16,
    FI2Fast,
    FI2,
    AI8,
};
QioDriverKind qioFactoryDriverKind(u32 type, u32 cycle, u8 systemKind, u8 moduleCount);

class QioQ5100Module {
public:
    QioQ5100Module(u8 slot, QioModuleType expectedType, QioQ5100CycleEnum cycle);
    virtual ~QioQ5100Module() = default;
    QioQ5100Module(const QioQ5100Module&) = delete;
    QioQ5100Module& operator=(const QioQ5100Module&) = delete;

    // ---- What a driver overrides ----
    // Prepares the messages of its 62.5 ms slots; the base is ready at once for a mode change.
    virtual void update62_5mS();
    // Prepares the messages of its 125 ms slots. Answers the slot's replacement driver when this
    // one is to be rebuilt (the cycle swaps it in and deletes this one), else null.
    virtual std::unique_ptr<QioQ5100Module> update125mS();
    // Exchanges working copies with the shared data areas (task preemption locked).
    virtual void updateBuffers125ms() {}
    virtual void cycleComplete125mS() {}
    virtual void setModuleOperatingMode(QioOperatingMode mode) { m_moduleState = mode; }
    virtual u8 getCalibrated(u8 point, QioAICalType type, u8 range);

    QioModuleType getExpectedType() const { return m_expectedType; }
    QioQ5100CycleEnum getCycle() const { return m_cycle; }
    u8 getExpectedChanged() const { return m_expectedChanged; }
    u32 getModuleState() const { return m_moduleState; }
    u8 getSlot() const { return m_slot; }
    u8 getSubslot() const { return m_subslot; }

    u32 getFirstSlot62_5mS() const { return 4u * m_slot; }
    u32 getFirstSlot125mS() const { return getFirstSlot125mSForModule(m_slot); }
    static u32 getFirstSlot125mSForModule(u32 m) { return 4u * m + 64u; }

    // ---- The I/O system (class-wide) ----
    // The driver for a slot (see qioFactoryDriverKind); null only when memory runs out.
    static std::unique_ptr<QioQ5100Module> factory(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle);
    // Start of the I/O system, once, from the I/O task.
    static void initialise();
    static u8 getNumberOfModules();
    // 1 when the slot's expected type or cycle changed (the driver is rebuilt in the next cycle);
    // 0 when unchanged or beyond the module count.
    static u32 setExpectedModule(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle);
    static QioModuleType getExpectedModule(u8 slot);
    static IdentSpiScheduledMessage* getIdentMessage(u8 slot);
    static ResetSpiScheduledMessage* getResetMessage(u8 slot);
    // The slot's driver (I/O task and tests), null beyond the module count.
    static QioQ5100Module* getModule(u8 slot);
    static void setUpdateCycleCompleteHookAdd(const QioSystem* system, u32 cycle, QioUpdateCompleteHook hook);
    static void setApplicationCycleCompleteCheckHookAdd(const QioSystem* system, u32 cycle,
                                                        QioCycleCompleteCheckHook hook);
    static void setCycleRateDivisor(u32 cycle, u32 divisor);
    static u32 readyToRun();
    static u8 calIsPointRangeCalibrated(u8 slot, u8 point, QioAICalType type, u8 range);
    // 1 when the LED state's pattern is on at this step of the 2 s round (or the LED test runs).
    static u8 ledMapState(u32 state);
    static u32 getCycleCount125mS();
    // Half-cycle callbacks missed since start (wraps): a driver whose readings come in a sequence
    // across both halves knows from a change that the sequence was broken.
    static u32 halvesMissed();

    // The half-cycle callbacks of the I/O task (io_cycle.cpp).
    static void callback62_5mS();
    static void callback125mS();

    // Operating modes and redundancy (operating_modes.cpp).
    static void setOperatingMode(QioOperatingMode mode);
    // The current mode, a pending change to secondary (6) reported as 3.
    static QioOperatingMode getOperatingMode();
    static u8 controlsIOBus();
    static u8 getSystemFailed();
    // The causes recorded by getSystemFailed: 1 fast overrun, 2 slow overrun, 4 tick count, 8 lost
    // backplane; never cleared.
    static u16 getSystemFailedCauses();
    static void setSystemFailed();
    static void setFastOverrun();
    static void setSlowOverrun();
    static void setTickCountProblem();
    static void secondaryHasIO();
    static void secondaryResync();
    static void secondaryLostSync();
    static void secondaryLostBackplane();
    static u8 secondaryInSync();

    // The fast-cycle tick position (the fast cycle itself is never started).
    static void setTicksPerFastTask(u16 ticks);
    static u16 getTicksPerFastTask();
    static void resetTickCount();
    static u16 getTickCount();
    static void incTickCount();

    // Forgets the whole I/O system, as at power-on (tests; the scheduler must be gone or idle).
    static void resetForTest();
    // The next n driver allocations of the factory fail (tests; 0 clears).
    static void injectFactoryFailures(int n);

protected:
    // For drivers whose module is missing or not the expected one: reset it every 2 s.
    void updateResetEnable125mS();
    // The factory's driver for this slot's expected type and cycle; null when it could not be
    // built, and this driver then stays (the rebuild is tried again next cycle).
    std::unique_ptr<QioQ5100Module> rebuild();

private:
    QioModuleType m_expectedType;
    QioQ5100CycleEnum m_cycle;
    u8 m_expectedChanged = 0;
    u32 m_moduleState;
    u8 m_slot;
    u8 m_subslot;
};

// ---- The I/O task's side of the cycle (io_cycle.cpp) ----
// Drops the cycles counted for the next exchange (the clock was just set).
void io_reset_accumulated_ticks();
// The slot the next clock speed-up may skip.
u32 getIoMessageSchedulerExpendableTimeSlot();
// A slow AO2 module in slot m can spare its first 62.5 ms slot (4m); m = 0 is ignored.
void setAO2ExpendableTimeSlotIsAvailable(u32 m);
