// The RS-485 serial transport: frame ends by silence and the transmitter's release, both on the
// Modbus timer (pool timer 1); the timer routines run at interrupt level.
#include "board/serial.h"

#include <fcntl.h>

#include <atomic>

#include "board/timers.h"
#include "driver_state.h"
#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/kernel.h"

namespace {

constexpr std::uint32_t kBauds[SERIAL_BAUD_CODES] = {300, 600, 1200, 4800, 9600, 19200, 38400};

std::atomic<int> g_fd{-1};
SEM_ID g_frameReceived = nullptr;
SEM_ID g_frameBegun = nullptr;
// From a frame's first character (or a frame timed from the receiver's release) until its end.
std::atomic<bool> g_frameUnderWay{false};
std::atomic<std::uint8_t> g_firstByte{0};
std::atomic<std::uint32_t> g_characterUs{10000000u / 38400u};
std::atomic<bool> g_transmitting{false};
std::atomic<bool> g_transmitDone{false};
std::atomic<SEM_ID> g_notify{nullptr};

// A frame signal, and the user's wake-up after it (so the user finds the signal once woken).
void signalFrame(SEM_ID signal) {
    semGive(signal);
    if (SEM_ID wake = g_notify.load()) semGive(wake);
}

// Silence gaps in tenths of a character.
std::uint32_t tenthsOfCharacters(std::uint32_t tenths) { return g_characterUs.load() * tenths / 10; }

// The end is signalled before the frame stops being under way: whoever finds no frame under way
// finds its end signalled (both happen at interrupt level, so no character comes between).
void frameEnded(std::uint16_t) {
    signalFrame(g_frameReceived);
    g_frameUnderWay.store(false);
}

void startFrameTimer() { setupModbusTimer(tenthsOfCharacters(35), frameEnded, 0); }

// While the transmitter holds the line the receiver is off: no character restarts the timer.
void characterReceived(unsigned char c) {
    if (g_transmitting.load()) return;
    if (!g_frameUnderWay.exchange(true)) {
        g_firstByte.store(c);
        signalFrame(g_frameBegun);
    }
    startFrameTimer();
}

int bytesLeftToSend() {
    int left = 0;
    return ios::iosIoctl(g_fd.load(), ios::kFioNWrite, reinterpret_cast<std::intptr_t>(&left)) == 0 ? left : 0;
}

int bytesWaiting() {
    int waiting = 0;
    return ios::iosIoctl(g_fd.load(), ios::kFioNRead, reinterpret_cast<std::intptr_t>(&waiting)) == 0 ? waiting : 0;
}

void transmitTick(std::uint16_t) {
    if (!g_transmitDone.load()) {
        if (bytesLeftToSend() > 0) {
            setupModbusTimer(g_characterUs.load(), transmitTick, 0);
            return;
        }
        g_transmitDone.store(true);
        setupModbusTimer(tenthsOfCharacters(25), transmitTick, 0);
        return;
    }
    fpgaUartTxEnable(0);
    fpgaUartRxEnable(1);
    g_transmitDone.store(false);
    g_transmitting.store(false);
    // An answer that arrived while the line was held (a host terminal passes it on at once) is
    // timed from the receiver's release.
    if (bytesWaiting() > 0) {
        g_frameUnderWay.store(true);
        startFrameTimer();
    }
}

// Without a port no frame is signalled; the wait still takes its time.
bool takeSignal(SEM_ID signal, int timeoutTicks) {
    if (signal != nullptr) return semTake(signal, timeoutTicks) == OK;
    if (timeoutTicks != NO_WAIT) taskDelay(timeoutTicks == WAIT_FOREVER ? 1 : timeoutTicks);
    return false;
}

}  // namespace

int sysSerialInit() {
    if (g_frameReceived == nullptr) g_frameReceived = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (g_frameBegun == nullptr) g_frameBegun = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (g_frameReceived == nullptr || g_frameBegun == nullptr) return -1;
    fpgaUartEnableInit();
    if (g_fd.load() >= 0) return 0;
    const int fd = ios::iosOpen(SERIAL_DEVICE, O_RDWR);
    if (fd < 0) return -1;
    ios::iosIoctl(fd, ios::kFioSetOptions, 0);
    ios::iosIoctl(fd, ios::kFioRxHook, reinterpret_cast<std::intptr_t>(&characterReceived));
    g_fd.store(fd);
    return 0;
}

int sysSerialSetup(std::uint8_t baud, std::uint8_t stopBits, std::uint8_t parity, std::uint8_t dataBits) {
    const int fd = g_fd.load();
    if (baud >= SERIAL_BAUD_CODES || fd < 0) return 0;
    g_characterUs.store(10000000u / kBauds[baud]);
    ios::iosIoctl(fd, ios::kFioBaudRate, static_cast<std::intptr_t>(kBauds[baud]));
    int options = ios::kSerialLocal;
    if (dataBits == 1) options |= ios::kSerialEightBits;
    if (stopBits == 1) options |= ios::kSerialTwoStopBits;
    if (parity == 1) options |= ios::kSerialParityEnable | ios::kSerialParityOdd;
    if (parity == 2) options |= ios::kSerialParityEnable;
    ios::iosIoctl(fd, ios::kSioHwOptsSet, options);
    ios::iosIoctl(fd, ios::kFioFlush, 0);
    return 1;
}

bool sysSerialRxPacketRecieved(int timeoutTicks) { return takeSignal(g_frameReceived, timeoutTicks); }

std::uint16_t sysSerialGetRxPacket(std::uint8_t* buffer, std::uint16_t capacity) {
    const int fd = g_fd.load();
    if (fd < 0) return 0;
    std::uint32_t total = 0;
    char chunk[64];
    for (;;) {
        const long got = ios::iosRead(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        for (long i = 0; i < got; ++i, ++total) {
            if (total < capacity) buffer[total] = static_cast<std::uint8_t>(chunk[i]);
        }
    }
    return static_cast<std::uint16_t>(total > 0xFFFF ? 0xFFFF : total);
}

void sysSerialSetTxPacket(std::uint16_t length, const std::uint8_t* buffer) {
    const int fd = g_fd.load();
    if (fd < 0 || length == 0) return;
    g_transmitting.store(true);
    g_transmitDone.store(false);
    fpgaUartRxEnable(0);
    fpgaUartTxEnable(1);
    // The bytes go before the timer is armed: arming it wakes the interrupt executor, which the
    // master need not wait for; the check then counts from the write, as the line sends.
    ios::iosWrite(fd, reinterpret_cast<const char*>(buffer), length);
    setupModbusTimer(g_characterUs.load(), transmitTick, 0);
}

int getSerialFD() { return g_fd.load(); }

bool board::serialFrameBegun(int timeoutTicks, std::uint8_t* firstByte) {
    if (!takeSignal(g_frameBegun, timeoutTicks)) return false;
    if (firstByte != nullptr) *firstByte = g_firstByte.load();
    return true;
}

bool board::serialFrameUnderWay() { return g_frameUnderWay.load(); }

void board::serialNotify(SEM_ID wake) { g_notify.store(wake); }

std::uint32_t sysSerialCharacterTimeUs() { return g_characterUs.load(); }

void serialResetForTest() {
    const int fd = g_fd.exchange(-1);
    if (fd >= 0) ios::iosClose(fd);
    if (g_frameReceived != nullptr) semDelete(g_frameReceived);
    if (g_frameBegun != nullptr) semDelete(g_frameBegun);
    g_frameReceived = nullptr;
    g_frameBegun = nullptr;
    g_frameUnderWay.store(false);
    g_firstByte.store(0);
    g_characterUs.store(10000000u / 38400u);
    g_transmitting.store(false);
    g_transmitDone.store(false);
    g_notify.store(nullptr);
}
