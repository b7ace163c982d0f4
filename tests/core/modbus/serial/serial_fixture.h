#pragma once
// The serial task on the manual-time board: the port is the serial-line double, the serial-port
// block's record is set directly, and the instrument's own Modbus/TCP server is a recording fake.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/be.h"
#include "blockgen/qv_comms.h"
#include "board/fpga_int.h"
#include "board/serial.h"
#include "comms/comms.h"
#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "mbserial/loopback_slave.h"
#include "mbserial/mb_serial.h"
#include "mbserial/rtu_frame.h"
#include "slave/net_settings.h"
#include "tasks/os_task.h"
#include "testsupport/serial_line.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace serialtest {

using Bytes = std::vector<u8>;

inline Bytes withCrc(Bytes frame) {
    const u16 c = rtu::calcCrc(frame.data(), frame.size());
    frame.push_back(static_cast<u8>(c & 0xFF));
    frame.push_back(static_cast<u8>(c >> 8));
    return frame;
}

// Records each request it is given and answers registers 121-122 as 42 and 43 (any request:
// the same two registers), the way the driver answers a read. A test closes it as the server
// would by clearing isOpen.
class RecordingLoopback : public LoopbackSlave {
public:
    bool open() override {
        ++opens;
        isOpen = true;
        return true;
    }
    void close() override { isOpen = false; }
    bool connected() override { return isOpen; }
    std::size_t transact(const u8* request, std::size_t length, u8* reply) override {
        requests.emplace_back(request, request + length);
        openDuringTransact = isOpen;
        const u8 answer[] = {request[0], request[1], 0, 0, 0, 7, request[6], request[7], 4, 0, 42, 0, 43};
        std::memcpy(reply, answer, sizeof answer);
        return sizeof answer;
    }
    void wake() override {}

    std::vector<Bytes> requests;
    int opens = 0;
    bool isOpen = false;
    bool openDuringTransact = false;
};

inline u8 g_unitIdEnable = UNIT_ID_STRICT;
inline u8 g_unitId = 1;

class SerialTaskTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kMs = 1000000;

    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_TRUE(line.ok());
        ASSERT_EQ(sysFpgaIntInit(), 0);
        initialise_x();
        std::memset(nv(), 0, qv_comms_NV_BYTES);
        record()->baud = 6;
        record()->data_bits = 1;
        record()->timeout = i16{1000};
        record()->first_end_char = 13;
        record()->second_end_char = 10;
        g_unitIdEnable = UNIT_ID_STRICT;
        g_unitId = 1;
        NetSettings net;
        net.unit_id_enable = [] { return g_unitIdEnable; };
        net.unit_id = [] { return g_unitId; };
        net_set_settings(net);
        ASSERT_EQ(sysSerialInit(), 0);
    }
    void TearDown() override {
        stopTask();
        net_set_settings(NetSettings{});
    }
    // Creates the task (the own address is read now) and lets it configure the port.
    void startTask() {
        serial = std::make_unique<MB_Serial>(&loopback);
        task = std::make_unique<OSTask>(task_table::kModbusSerial, serial.get());
        task->start();
        kernel::clockAdvance(20 * kMs);
    }
    void stopTask() {
        if (serial != nullptr) serial->requestStop();
        task.reset();
        serial.reset();
    }
    static qv_comms_nv_t* record() { return reinterpret_cast<qv_comms_nv_t*>(nv()); }
    static u8* nv() { return qv_commsGetNonVolConfigData(); }

    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
    testsupport::SerialLineDouble line;
    RecordingLoopback loopback;
    std::unique_ptr<MB_Serial> serial;
    std::unique_ptr<OSTask> task;
};

}  // namespace serialtest
