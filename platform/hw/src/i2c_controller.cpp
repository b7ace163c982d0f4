/*
 * Emulates the master side of an I2C port with one slave behind it, finishing each byte inside the
 * register access that starts it. Control writes open and close the bus, the first data write
 * after a start selects the slave and the direction, and later data accesses move bytes only while
 * that selection holds. Control must therefore be written before data. One mutex covers the
 * registers, the transfer phase and the calls into the slave.
 */
#include "i2c_controller.h"

#include "hw/regs/i2c.h"

namespace hw {
namespace {
using namespace regs::i2c;
constexpr std::uint8_t kMen = kCrEnable, kMsta = kCrStart, kMtx = kCrTransmit, kRsta = kCrRepeatStart;
constexpr std::uint8_t kMcf = kSrComplete, kMbb = kSrBusBusy, kMal = kSrArbitrationLost, kMif = kSrInterrupt,
                       kRxak = kSrNoAck;
}  // namespace

std::uint32_t I2cController::busRead(std::uint32_t offset, int) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (offset) {
        case Unit::kAdr.offset(): return adr_;
        case Unit::kFdr.offset(): return fdr_;
        case Unit::kCr.offset(): return cr_;
        case Unit::kSr.offset(): return sr_;
        case Unit::kDfsrr.offset(): return dfsrr_;
        case Unit::kDr.offset(): {
            // Reading the data register returns the last byte and starts receiving the next one.
            const std::uint8_t value = dr_;
            // The first read after the address returns a stale byte and only fetches the first
            // real one. After a STOP selected_ is false, so the last byte is read without fetching
            // another.
            if ((sr_ & kMbb) != 0 && (cr_ & kMtx) == 0 && selected_ && reading_) {
                dr_ = slave_->read();
                sr_ |= kMif | kMcf;
            }
            return value;
        }
        default: return 0;
    }
}

void I2cController::busWrite(std::uint32_t offset, std::uint32_t value, int) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto v = static_cast<std::uint8_t>(value);
    switch (offset) {
        case Unit::kAdr.offset(): adr_ = v; break;
        case Unit::kFdr.offset(): fdr_ = v; break;
        case Unit::kCr.offset(): writeControl(v); break;
        case Unit::kSr.offset():
            // These two flags clear when written 0 and keep their value when written 1; writes to
            // the other bits are ignored.
            sr_ = static_cast<std::uint8_t>((sr_ & ~(kMif | kMal)) | (sr_ & v & (kMif | kMal)));
            break;
        case Unit::kDr.offset(): writeData(v); break;
        case Unit::kDfsrr.offset(): dfsrr_ = v; break;
        default: break;
    }
}

void I2cController::writeControl(std::uint8_t v) {
    const std::uint8_t old = cr_;
    // The repeated-start bit acts once and is not stored, so it reads back as 0.
    cr_ = static_cast<std::uint8_t>(v & ~kRsta);
    if ((v & kMen) == 0) {
        sr_ = static_cast<std::uint8_t>(sr_ & ~kMbb);
        selected_ = false;
        return;
    }
    const bool wasMaster = (old & kMsta) != 0;
    const bool master = (v & kMsta) != 0;
    if (!wasMaster && master) {  // START
        sr_ |= kMbb;
        addressPhase_ = true;
        selected_ = false;
    } else if (wasMaster && master && (v & kRsta) != 0) {  // repeated START
        addressPhase_ = true;
        selected_ = false;
    } else if (wasMaster && !master) {  // STOP
        sr_ = static_cast<std::uint8_t>(sr_ & ~kMbb);
        selected_ = false;
        addressPhase_ = false;
    }
}

void I2cController::writeData(std::uint8_t v) {
    dr_ = v;
    if ((sr_ & kMbb) == 0 || (cr_ & kMtx) == 0) return;
    bool ack = false;
    if (addressPhase_) {
        addressPhase_ = false;
        // With no slave selected_ stays false, which keeps later data accesses off the null
        // pointer.
        ack = slave_ != nullptr && slave_->select(v);
        selected_ = ack;
        reading_ = (v & 1) != 0;
    } else {
        ack = selected_ && !reading_ && slave_->write(v);
    }
    // The transfer completes even when nobody acknowledges; the driver tells the cases apart by
    // kRxak.
    sr_ = static_cast<std::uint8_t>((sr_ | kMif | kMcf) & ~kRxak);
    if (!ack) sr_ |= kRxak;
}

}  // namespace hw
