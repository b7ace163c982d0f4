#include "mbserial/mb_serial.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "board/serial.h"
#include "comms/comms.h"
#include "kernel/kernel.h"
#include "mbserial/ascii_input.h"
#include "slave/net_settings.h"

std::atomic<u32> serialLinkErrorCount{0};

namespace {

constexpr int kRoundTicks = 1;
constexpr int kExchangeRetryTicks = 2;
constexpr u8 kUnitInstrument = 255;

std::atomic<MB_Serial*> g_instance{nullptr};

void reinitialise() {
    if (MB_Serial* s = g_instance.load()) s->initialiseSerialComms();
}

// The unit identifier under which the connection's routing gives a request to the driver (a
// frame forwarded as its own address could be routed back to the gateway this task serves).
u8 driverUnit() { return netGetUnitIDEnable() == UNIT_ID_INSTRUMENT ? netGetUnitID() : kUnitInstrument; }

int gatewayTimeoutTicks() {
    const i16 ms = commsGetTimeout();
    const long ticks = ms <= 0 ? 0 : static_cast<long>(ms) * sysClkRateGet() / 1000;
    return static_cast<int>(std::max<long>(1, ticks));
}

// Reads and drops what waits at the port, and a frame end already signalled; true when bytes had
// come.
bool flushInput() {
    u8 scratch[RTU_FRAME_MAX];
    const bool heard = sysSerialGetRxPacket(scratch, sizeof scratch) > 0;
    sysSerialRxPacketRecieved(NO_WAIT);
    return heard;
}

}  // namespace

MB_Serial::MB_Serial(LoopbackSlave* loopback)
    : loopback_(loopback), wake_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)), ownAddress_(netGetUnitID()) {
    if (create_x("SCX0", &gateway_) != EXCH_OK) gateway_ = nullptr;
    exchange::notify_on_send(gateway_, wake_);
    board::serialNotify(wake_);
    g_instance.store(this);
    comms_set_serial_reinitialise(reinitialise);
}

MB_Serial::~MB_Serial() {
    MB_Serial* self = this;
    if (g_instance.compare_exchange_strong(self, nullptr)) comms_set_serial_reinitialise(nullptr);
    board::serialNotify(nullptr);
    if (gateway_ != nullptr) delete_x(gateway_);
    if (wake_ != nullptr) semDelete(wake_);
}

void MB_Serial::requestStop() {
    stop();
    if (wake_ != nullptr) semGive(wake_);
    if (loopback_ != nullptr) loopback_->wake();
}

void MB_Serial::initialiseSerialComms() {
    configured_.store(false);
    if (wake_ != nullptr) semGive(wake_);
}

void MB_Serial::configure() {
    configured_.store(true);
    frameBegun_ = false;
    recovering_ = false;
    sysSerialSetup(commsGetBaud(), commsGetStopBits(), commsGetParity(), commsGetDataBits());
    protocol_ = commsGetProtocol();
    // Only the RTU slave holds a loopback slot.
    if (protocol_ != COMMS_MODBUS_SLAVE && loopback_ != nullptr) loopback_->close();
    invalidShown_ = false;
    resetState();
}

void MB_Serial::runTask() {
    while (!stopRequested()) {
        if (!configured_.load()) configure();
        if (protocol_ != COMMS_MODBUS_MASTER) refuseGatewayRequests();
        switch (protocol_) {
            case COMMS_MODBUS_SLAVE: serveRtuSlave(); break;
            case COMMS_MODBUS_MASTER:
                if (!serveGatewayRequest()) taskDelay(kRoundTicks);
                break;
            case COMMS_ASCII_INPUT:
                process_ascii_input();
                taskDelay(kRoundTicks);
                break;
            default:
                // Once per configuration; nothing more to do until the next one.
                if (!invalidShown_) std::printf("Invalid serial comms protocol configured\n");
                invalidShown_ = true;
                waitForWork();
                break;
        }
    }
    if (loopback_ != nullptr) loopback_->close();
}

void MB_Serial::refuseGatewayRequests() {
    ExchangeBuffer msg{};
    while (getExchangeMessage(&msg)) {
        auto* frame = reinterpret_cast<MbFrame*>(msg.message.word[2]);
        frame->length = static_cast<u32>(mbslave::exception_reply(frame->request, MB_DEVICE_FAILURE, frame->reply));
        sendExchangeMessage(msg);
    }
}

// Between frames the round waits for work (the line gives the wake-up with its signals, "SCX0" with
// each request); while a frame is under way, a tick at a time for its end.
void MB_Serial::serveRtuSlave() {
    if (!frameBegun_) {
        u8 address = 0;
        if (board::serialFrameBegun(NO_WAIT, &address)) {
            frameBegun_ = true;
            // Connected while the rest arrives: by the frame's end the server has accepted it.
            if (rtu::addressed_here(address, ownAddress_)) loopbackReady();
        } else if (sysSerialRxPacketRecieved(NO_WAIT)) {
            serveRtuFrame();  // timed from the receiver's release: no beginning was signalled
        } else {
            waitForWork();
        }
        return;
    }
    // A frame no longer under way has had its end signalled, unless its input was taken away.
    if (sysSerialRxPacketRecieved(kRoundTicks) ||
        (!board::serialFrameUnderWay() && sysSerialRxPacketRecieved(NO_WAIT))) {
        frameBegun_ = false;
        serveRtuFrame();
    } else if (!board::serialFrameUnderWay()) {
        frameBegun_ = false;
    }
}

void MB_Serial::waitForWork() {
    if (wake_ == nullptr || semTake(wake_, WAIT_FOREVER) != OK) taskDelay(kRoundTicks);
}

bool MB_Serial::loopbackReady() { return loopback_ != nullptr && (loopback_->connected() || loopback_->open()); }

void MB_Serial::serveRtuFrame() {
    const std::size_t length = sysSerialGetRxPacket(received_, sizeof received_);
    const RtuCheck check = rtu::check(received_, length, ownAddress_);
    if (check == RTU_LINK_ERROR) serialLinkErrorCount.fetch_add(1);
    if (check == RTU_FOR_US && loopbackReady()) forwardFrame(length);
}

void MB_Serial::forwardFrame(std::size_t length) {
    const u8 address = received_[0];
    const std::size_t requestLength = rtu::to_tcp_request(received_, length, driverUnit(), request_);
    const std::size_t replyLength = loopback_->transact(request_, requestLength, reply_);
    // A broadcast's reply is read all the same, so that it cannot pass for the next frame's.
    const std::size_t answer =
        address == RTU_BROADCAST || replyLength == 0 ? 0 : rtu::from_tcp_reply(reply_, replyLength, address, transmit_);
    if (answer != 0) sysSerialSetTxPacket(static_cast<u16>(answer), transmit_);
}

bool MB_Serial::recovering() {
    if (!recovering_) return false;
    flushInput();
    if (static_cast<i32>(tickGet() - recoveredAt_) < 0) return true;
    recovering_ = false;
    return false;
}

bool MB_Serial::serveGatewayRequest() {
    if (recovering()) return false;
    ExchangeBuffer msg{};
    if (!getExchangeMessage(&msg)) return false;
    auto* frame = reinterpret_cast<MbFrame*>(msg.message.word[2]);
    flushInput();
    sysSerialSetTxPacket(static_cast<u16>(rtu::gateway_request(frame->request, transmit_)), transmit_);
    const int timeout = gatewayTimeoutTicks();
    // Bounded by the clock, not by rounds: frames that end faster than a tick (another master, a
    // chattering device) neither cut the wait short nor stretch it.
    const u32 deadline = tickGet() + static_cast<u32>(timeout);
    std::size_t length = 0;
    bool answered = false;
    for (bool ended = false; !ended && !stopRequested() && static_cast<i32>(tickGet() - deadline) < 0;) {
        if (!sysSerialRxPacketRecieved(kRoundTicks)) continue;
        length = sysSerialGetRxPacket(received_, sizeof received_);
        // A whole frame that is not this request's answer (the late answer to one that timed out,
        // another slave's) is dropped and the wait goes on; a corrupt one ends it (exception 4).
        answered = rtu::gateway_answer_fits(frame->request, received_, length);
        ended = answered || !rtu::whole_frame(received_, length);
    }
    if (!answered) {
        length = 0;
        // RTU answers carry no transaction id: the answer to a request that got none of its own may
        // still come, and must not meet the next request. As the usual RTU masters recover, the line
        // gets one more Timeout, and what it brings meanwhile is dropped.
        recovering_ = true;
        recoveredAt_ = tickGet() + static_cast<u32>(timeout);
        flushInput();
    }
    frame->length = static_cast<u32>(rtu::gateway_reply(frame->request, received_, length, frame->reply));
    sendExchangeMessage(msg);
    return true;
}

bool MB_Serial::getExchangeMessage(ExchangeBuffer* msg) {
    return gateway_ != nullptr && request_x(gateway_, msg, 1, 0) == EXCH_OK;
}

// Hands the frame back to its connection task, retrying while its exchange is full.
void MB_Serial::sendExchangeMessage(const ExchangeBuffer& request) {
    auto* to = reinterpret_cast<xcb*>(request.message.word[1]);
    ExchangeBuffer answer{};
    answer.message.word[0] = MB_FRAME_REPLY_READY;
    answer.message.word[2] = request.message.word[2];
    while (send_x(to, &answer) == EXCH_FULL && !stopRequested()) taskDelay(kExchangeRetryTicks);
}
