#pragma once
// I2C master driver for the processor's two I2C controllers, one register-addressed byte per
// transaction.
#include <cstdint>

constexpr int I2C_CMD_READ = 0;
constexpr int I2C_CMD_WRITE = 1;
constexpr int I2C_TRANSACTION_REGISTER = 2;  // the only transaction type served

// Transaction outcomes.
enum I2cStatus {
    I2C_STATUS_OK = 0,
    I2C_STATUS_START = 1,
    I2C_STATUS_STOP = 2,
    I2C_STATUS_READ = 3,
    I2C_STATUS_WRITE = 4,
    I2C_STATUS_ACK = 5,
    I2C_STATUS_KNOWN_STATE = 7,
};

struct I2cCmdPacket {
    int command;
    int status;
    std::uint8_t* buffer;
    int firstRegister;
    int count;
    int count2;
    int done;
    int type;
};

int i2cDrvInit(int unit);
// 0, or -1 (uninitialised unit, count 0, a refused type or a failed transaction).
int i2cRead(int unit, std::uint8_t deviceAddress, int type, int firstRegister, int count, std::uint8_t* buffer);
int i2cWrite(int unit, std::uint8_t deviceAddress, int type, int firstRegister, int count, const std::uint8_t* buffer);
// -1 unless the packet's type is 2; else runs it and returns 0 (outcome in packet->status).
int i2cDoOp(int unit, std::uint8_t deviceAddress, I2cCmdPacket* packet);
std::uint8_t i2cAddressMunge(std::uint8_t address7);
