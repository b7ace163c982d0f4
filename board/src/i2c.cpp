// I2C master driver for the MPC8313 I2C controllers: bit-level cycles, each register access
// framed by short delays on timer 0 of the timer pool.
#include "board/i2c.h"

#include <algorithm>
#include <atomic>

#include "board/clock_freq.h"
#include "board/timers.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/regs/i2c.h"
#include "hw/regs/immr.h"
#include "kernel/kernel.h"

namespace {

using namespace hw::regs::i2c;
using UnitWindow = hw::regs::Window<Unit>;

enum IoctlOp { IOCTL_WRITE = 0, IOCTL_READ = 1, IOCTL_OR = 2, IOCTL_AND = 3, IOCTL_AND_OR = 4 };

// Each unit's control block (its register base, set on first initialisation), by unit.
std::atomic<UnitWindow> pI2cDrvCtrl[2] = {};
bool I2CDoRepeatStart = false;             // guarded by g_lock
std::atomic<SEM_ID> g_lock{nullptr};       // one transaction at a time
std::atomic<SEM_ID> g_delayDone{nullptr};  // given by the timer 0 callback
bool g_delayFailed = false;                // guarded by g_lock: a delay could not be timed
// Guarded by g_lock: the wait after the last register access, not waited yet. It is waited with
// the next wait of the transaction, or at its end: nothing reaches the bus in between, and every
// wait costs the host a timer's round trip (a clock read at start-up is hundreds of them).
std::uint32_t g_owedUs = 0;

void i2cDelayEndSignal(std::uint16_t) {
    if (SEM_ID sem = g_delayDone.load()) semGive(sem);
}

// Blocks the caller for microseconds on timer 0. The wait is bounded: a lost timer interrupt
// fails the transaction instead of hanging every later user of the bus.
int i2cCycleMpc8313MicroDelay(std::uint32_t microseconds) {
    SEM_ID sem = board::lazySemaphore(g_delayDone, false);
    if (sem == nullptr) return -1;
    semTake(sem, NO_WAIT);  // drop a late signal of an earlier, timed-out delay
    if (sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_I2C, microseconds, i2cDelayEndSignal, 0, 0) != 0) return -1;
    const long long ticks = static_cast<long long>(microseconds) * sysClkRateGet() / 1000000 + 2;
    return semTake(sem, static_cast<int>(ticks)) == OK ? 0 : -1;
}

// Waits the owed time and then `microseconds`, in as few timer waits as the timer's period allows.
int waitWithOwed(std::uint64_t microseconds) {
    std::uint64_t left = microseconds + g_owedUs;
    g_owedUs = 0;
    const std::uint32_t longest = sysQuillmereTimerPoolMaxPeriod();
    if (longest == 0 && left > 0) return -1;
    while (left > 0) {
        const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, longest));
        if (i2cCycleMpc8313MicroDelay(step) != 0) return -1;
        left -= step;
    }
    return 0;
}

int i2cCycleMpc8313Delay(int milliseconds) {
    return milliseconds > 0 ? waitWithOwed(static_cast<std::uint64_t>(milliseconds) * 1000) : 0;
}

void delayOrFlag(std::uint32_t microseconds) {
    if (waitWithOwed(microseconds) != 0) g_delayFailed = true;
}

// One register access: 60 us before and after (the wait after is owed); read-modify-writes wait
// 1 ms between read and write.
std::uint8_t i2cIoctl(int op, UnitWindow unit, hw::regs::Reg<1, Unit> reg, std::uint8_t value, std::uint8_t value2) {
    std::uint8_t result = value;
    delayOrFlag(60);
    switch (op) {
        case IOCTL_WRITE: hw::busWrite8(unit, reg, value); break;
        case IOCTL_READ: result = hw::busRead8(unit, reg); break;
        default: {
            std::uint8_t v = hw::busRead8(unit, reg);
            delayOrFlag(1000);
            if (op == IOCTL_OR) v = static_cast<std::uint8_t>(v | value);
            if (op == IOCTL_AND) v = static_cast<std::uint8_t>(v & value);
            if (op == IOCTL_AND_OR) v = static_cast<std::uint8_t>((v & value) | value2);
            hw::busWrite8(unit, reg, v);
            break;
        }
    }
    g_owedUs += 60;
    return result;
}

UnitWindow base(int unit) { return pI2cDrvCtrl[unit].load(); }

int i2cCycleMpc8313Start(int unit) {
    const UnitWindow b = base(unit);
    if (I2CDoRepeatStart) {
        i2cIoctl(IOCTL_OR, b, Unit::kCr, kCrStart | kCrTransmit | kCrRepeatStart, 0);
        I2CDoRepeatStart = false;
        return 0;
    }
    int polls = 0;
    while ((i2cIoctl(IOCTL_READ, b, Unit::kSr, 0, 0) & kSrBusBusy) != 0) {
        if (++polls >= 1000) return -1;
    }
    i2cIoctl(IOCTL_OR, b, Unit::kCr, kCrStart | kCrTransmit, 0);
    I2CDoRepeatStart = true;
    return 0;
}

int i2cCycleMpc8313Stop(int unit) {
    i2cIoctl(IOCTL_AND, base(unit), Unit::kCr, static_cast<std::uint8_t>(~(kCrStart | kCrTransmit | kCrNoAck)), 0);
    I2CDoRepeatStart = false;
    return 0;
}

int i2cCycleMpc8313Write(int unit, std::uint8_t byte) {
    i2cIoctl(IOCTL_WRITE, base(unit), Unit::kDr, byte, 0);
    return 0;
}

int i2cCycleMpc8313Read(int unit, std::uint8_t* byte, bool acknowledge) {
    const UnitWindow b = base(unit);
    if (acknowledge) {
        i2cIoctl(IOCTL_AND, b, Unit::kCr, static_cast<std::uint8_t>(~(kCrTransmit | kCrNoAck)), 0);
    } else {
        i2cIoctl(IOCTL_AND_OR, b, Unit::kCr, static_cast<std::uint8_t>(~kCrTransmit), kCrNoAck);
    }
    i2cIoctl(IOCTL_READ, b, Unit::kDr, 0, 0);  // starts the reception
    *byte = i2cIoctl(IOCTL_READ, b, Unit::kDr, 0, 0);
    return 0;
}

// Waits for the byte to complete and checks that the device acknowledged it.
int i2cCycleMpc8313AckIn(int unit) {
    const UnitWindow b = base(unit);
    for (int polls = 0; polls < 100; ++polls) {
        const std::uint8_t sr = i2cIoctl(IOCTL_READ, b, Unit::kSr, 0, 0);
        if ((sr & kSrInterrupt) != 0) {
            i2cIoctl(IOCTL_AND, b, Unit::kSr, static_cast<std::uint8_t>(~kSrInterrupt), 0);
            return (sr & kSrNoAck) != 0 ? -1 : 0;
        }
    }
    return -1;
}

int i2cCycleMpc8313KnownState(int unit) {
    if ((i2cIoctl(IOCTL_READ, base(unit), Unit::kSr, 0, 0) & kSrBusBusy) != 0) i2cDrvInit(unit);
    return 0;
}

int i2cCycleMpc8313AckOut(int) { return 0; }

// The bus cycles of this controller, in the order the transaction routine uses them.
struct I2cDrvRoutines {
    int (*start)(int unit);
    int (*stop)(int unit);
    int (*read)(int unit, std::uint8_t* byte, bool acknowledge);
    int (*write)(int unit, std::uint8_t byte);
    int (*ackIn)(int unit);
    int (*ackOut)(int unit);
    int (*knownState)(int unit);
    int (*delay)(int milliseconds);
};

const I2cDrvRoutines i2cDrvRoutinesTableMpc8313 = {
    i2cCycleMpc8313Start, i2cCycleMpc8313Stop,   i2cCycleMpc8313Read,       i2cCycleMpc8313Write,
    i2cCycleMpc8313AckIn, i2cCycleMpc8313AckOut, i2cCycleMpc8313KnownState, i2cCycleMpc8313Delay,
};

// One register-addressed transaction per byte; the first failing step gives the status.
int i2cDoOpDS3231(int unit, std::uint8_t device, I2cCmdPacket* p) {
    const I2cDrvRoutines& c = i2cDrvRoutinesTableMpc8313;
    if (c.knownState(unit) != 0) return I2C_STATUS_KNOWN_STATE;
    for (int i = 0; i < p->count; ++i) {
        const auto reg = static_cast<std::uint8_t>(p->firstRegister + i);
        if (c.start(unit) != 0) return I2C_STATUS_START;
        if (c.write(unit, device) != 0) return I2C_STATUS_WRITE;
        if (c.ackIn(unit) != 0) return I2C_STATUS_ACK;
        if (c.write(unit, reg) != 0) return I2C_STATUS_WRITE;
        if (c.ackIn(unit) != 0) return I2C_STATUS_ACK;
        if (p->command == I2C_CMD_WRITE) {
            if (c.write(unit, p->buffer[i]) != 0) return I2C_STATUS_WRITE;
            if (c.ackIn(unit) != 0) return I2C_STATUS_ACK;
            if (c.stop(unit) != 0) return I2C_STATUS_STOP;
            ++p->done;
            if (c.delay(10) != 0) return I2C_STATUS_ACK;
        } else {
            if (c.start(unit) != 0) return I2C_STATUS_START;
            if (c.write(unit, static_cast<std::uint8_t>(device | 1)) != 0) return I2C_STATUS_WRITE;
            if (c.ackIn(unit) != 0) return I2C_STATUS_ACK;
            if (c.read(unit, &p->buffer[i], false) != 0) return I2C_STATUS_READ;
            if (c.stop(unit) != 0) return I2C_STATUS_STOP;
            ++p->done;
        }
    }
    if (c.knownState(unit) != 0) return I2C_STATUS_KNOWN_STATE;
    return g_delayFailed ? I2C_STATUS_ACK : I2C_STATUS_OK;
}

bool validUnit(int unit) { return unit == 0 || unit == 1; }

int transfer(int unit, std::uint8_t device, int command, int type, int firstRegister, int count, std::uint8_t* buffer) {
    if (!validUnit(unit) || !base(unit)) {
        board::log("I2C driver for unit %d not initialized.\n", unit);
        return -1;
    }
    if (count <= 0 || buffer == nullptr) return -1;
    SEM_ID lock = board::lazySemaphore(g_lock, true);
    if (lock == nullptr || semTake(lock, WAIT_FOREVER) != OK) return -1;
    I2cCmdPacket packet{command, 0, buffer, firstRegister, count, count, 0, type};
    const int rc = i2cDoOp(unit, device, &packet);
    semGive(lock);
    if (rc != 0) return -1;  // a refused transaction type is a failure, not an empty success
    if (packet.status != I2C_STATUS_OK) {
        board::log("i2cCmdPacket.status - 0x%x\n", static_cast<unsigned>(packet.status));
        return -1;
    }
    return 0;
}

}  // namespace

int i2cDrvInit(int unit) {
    if (!validUnit(unit)) return -1;
    if (!base(unit)) pI2cDrvCtrl[unit].store(unit == 0 ? Unit::kUnit0 : Unit::kUnit1);
    const UnitWindow b = base(unit);
    hw::busWrite8(b, Unit::kCr, static_cast<std::uint8_t>((hw::busRead8(b, Unit::kCr) & ~kCrEnable) | kCrStart));
    hw::busWrite8(b, Unit::kFdr, sysClkFreqGet() == 133000000u ? kFdr133MHz : kFdrOther);
    hw::busWrite8(b, Unit::kDfsrr, kDfsrrDefault);
    hw::busWrite8(b, Unit::kAdr, static_cast<std::uint8_t>((hw::busRead8(b, Unit::kAdr) & 0x01) | kAdrOwn));
    hw::busWrite8(b, Unit::kCr, static_cast<std::uint8_t>(hw::busRead8(b, Unit::kCr) | kCrEnable));
    hw::busWrite8(b, Unit::kCr, static_cast<std::uint8_t>(hw::busRead8(b, Unit::kCr) & ~kCrStart));
    return 0;
}

int i2cDoOp(int unit, std::uint8_t deviceAddress, I2cCmdPacket* packet) {
    if (!validUnit(unit) || !base(unit)) return -1;
    i2cCycleMpc8313Stop(unit);
    if (packet == nullptr || packet->type != I2C_TRANSACTION_REGISTER) return -1;
    g_delayFailed = false;
    packet->status = i2cDoOpDS3231(unit, deviceAddress, packet);
    if (packet->status != I2C_STATUS_OK) i2cCycleMpc8313Stop(unit);  // release the bus after a failure
    delayOrFlag(0);                                                  // the wait after the last access
    return 0;
}

int i2cRead(int unit, std::uint8_t deviceAddress, int type, int firstRegister, int count, std::uint8_t* buffer) {
    return transfer(unit, deviceAddress, I2C_CMD_READ, type, firstRegister, count, buffer);
}

int i2cWrite(int unit, std::uint8_t deviceAddress, int type, int firstRegister, int count, const std::uint8_t* buffer) {
    return transfer(unit, deviceAddress, I2C_CMD_WRITE, type, firstRegister, count, const_cast<std::uint8_t*>(buffer));
}

std::uint8_t i2cAddressMunge(std::uint8_t address7) { return static_cast<std::uint8_t>((address7 << 1) & 0xFE); }

void i2cResetForTest() {
    pI2cDrvCtrl[0].store({});
    pI2cDrvCtrl[1].store({});
    I2CDoRepeatStart = false;
    g_lock.store(nullptr);
    g_delayDone.store(nullptr);
    g_owedUs = 0;
}
