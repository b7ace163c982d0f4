#pragma once
// Task "MBS": the RS-485 port's protocol, as the serial-port block sets it. As a Modbus RTU slave
// it forwards each frame for this instrument to the instrument's own Modbus/TCP server and sends
// the reply back; as a gateway it sends the Modbus/TCP requests the connection tasks hand to
// "SCX0" to the serial slaves; as ASCII input it turns text lines into group messages. One round
// per system tick at most; as an RTU slave with no frame under way it sleeps until there is work: a
// frame begins or ends, a gateway request comes, the port is to be set up again, or the stop.
#include <atomic>
#include <cstddef>

#include "base/types.h"
#include "exchange/exchange.h"
#include "mbserial/loopback_slave.h"
#include "mbserial/rtu_frame.h"
#include "slave/request.h"
#include "slave/transaction_frame.h"
#include "tasks/os_task.h"

// RTU frames that were too short, too long or failed the CRC.
extern std::atomic<u32> serialLinkErrorCount;

class MB_Serial : public OSRunnableTask {
public:
    // Creates "SCX0" and reads the own address (the network block's Address) once. The loopback
    // slave is not owned.
    explicit MB_Serial(LoopbackSlave* loopback);
    ~MB_Serial() override;
    void runTask() override;
    // Asks the task to end: a loopback transaction under way ends at once.
    void requestStop();
    // The port is set up again, with the current settings, in the next round.
    void initialiseSerialComms();

private:
    void configure();
    void refuseGatewayRequests();
    void serveRtuSlave();
    // Until the next frame signal, gateway request, new configuration or stop.
    void waitForWork();
    // The loopback connection, kept from an earlier frame or made now.
    bool loopbackReady();
    void serveRtuFrame();
    // Over the loopback connection, open: the frame of length bytes received, its answer sent.
    void forwardFrame(std::size_t length);
    // After a request that got no answer of its own: drops what the line brings and answers true
    // until one more Timeout has passed.
    bool recovering();
    bool serveGatewayRequest();
    // A gateway request waiting on "SCX0", taken without waiting; false when there is none.
    bool getExchangeMessage(ExchangeBuffer* msg);
    void sendExchangeMessage(const ExchangeBuffer& request);

    LoopbackSlave* loopback_;
    SEM_ID wake_;  // given for every kind of work the task waits for
    xcb* gateway_ = nullptr;
    u8 ownAddress_;
    u8 protocol_ = 0;
    bool invalidShown_ = false;
    bool frameBegun_ = false;  // a frame's beginning was signalled, its end not yet
    bool recovering_ = false;  // the line owes the gateway one more Timeout before its next request
    u32 recoveredAt_ = 0;      // tick at which that Timeout has passed
    std::atomic<bool> configured_{false};
    u8 received_[RTU_FRAME_MAX] = {};
    u8 transmit_[RTU_FRAME_MAX] = {};
    u8 request_[MB_REQUEST_ROOM] = {};
    u8 reply_[MB_REPLY_ROOM] = {};
};
