// Reads: frames, scheduling order, merging and decoding.
#include <cmath>
#include <cstring>

#include "base/be.h"
#include "master/mc_data.h"
#include "master/mc_data_list.h"
#include "master/mc_device.h"
#include "shell/console_out.h"

namespace {

// A following read is joined only while the registers between it and the block number at most 23.
// They are fetched along with the block, and no member uses them.
constexpr u16 kMergeGap = 24;  // a following read is taken while the gap is below this
// Returned after a console message when a type and its scaling have no decoding. It is an ordinary
// number to the caller, and the transaction's status does not change with it.
constexpr f64 kUnsupported = -999999.0;
constexpr u32 kUnsupportedUnsigned = 999999;

// Any other code becomes a holding register read, so the lengths and the body written by the
// constructor always belong to a read function.
ENUM_MCFunctionCodes readFunction(ENUM_MCFunctionCodes f) {
    switch (f) {
        case MC_READ_COILS:
        case MC_READ_DISCRETE_INPUTS:
        case MC_READ_HOLDING_REGISTERS:
        case MC_READ_INPUT_REGISTERS:
        case MC_READ_EXCEPTION_STATUS: return f;
        default:
            shell::consolePrintf("Sanity Check Failed mc_dataRead::readRequestLength()\r\n");
            return MC_READ_HOLDING_REGISTERS;
    }
}

// Twelve bytes are the 7-byte Modbus TCP header, the function code, the base and the count. The
// exception status request ends after the function code, hence 8.
u16 readRequestLength(ENUM_MCFunctionCodes f) { return f == MC_READ_EXCEPTION_STATUS ? 8 : 12; }

// Nine bytes precede the data: header, function code and byte count. Bits are packed eight to a
// byte and rounded up, so 10 coils need 2 + 9 = 11 bytes, while 2 registers need 4 + 9 = 13. An
// exception status reply has no byte count; its ninth byte is the status itself.
u16 readReplyLength(ENUM_MCFunctionCodes f, u16 count) {
    switch (f) {
        case MC_READ_COILS:
        case MC_READ_DISCRETE_INPUTS: return static_cast<u16>((count + 7) / 8 + 9);
        case MC_READ_EXCEPTION_STATUS: return 9;
        default: return static_cast<u16>(2 * count + 9);
    }
}

f64 power10(u8 position) { return std::pow(10.0, position); }

// The limit itself is already out of range. A bad decimal point becomes 0, a factor of 1, and a
// bad bit number selects bit 0, so decode() can use both without testing them again.
u8 checked(u8 value, u8 limit, const char* message) {
    if (value < limit) return value;
    shell::consolePrintf("%s\r\n", message);
    return 0;
}

// The two data words in the order the type names: d0 d1 d2 d3, or d2 d3 d0 d1 for a swapped type.
u32 word32(const u8* d, bool swapped) {
    // Swapped bytes 00 00 3F 80 give 0x3F800000, which is 1.0 as a REAL; in plain order the same
    // value arrives as 3F 80 00 00.
    return swapped ? (u32{load_be<u16>(d + 2)} << 16) | load_be<u16>(d) : load_be<u32>(d);
}

bool swappedType(ENUM_MCDataTypes t) { return t == MC_REAL_SWAP || t == MC_DINT_SWAP || t == MC_UDINT_SWAP; }

}  // namespace

// A read starts as MC_PENDING because its request is complete once constructed, unlike a write,
// which waits in MC_IDLE for a value.
mc_dataRead::mc_dataRead(ENUM_MCFunctionCodes function, u16 base, u16 count)
    : mc_data(readFunction(function), readRequestLength(readFunction(function)),
              readReplyLength(readFunction(function), count), MC_PENDING),
      base_(base),
      count_(count) {
    // An exception status request is 8 bytes long and has no body, so base and count must not be
    // stored there.
    if (function_ != MC_READ_EXCEPTION_STATUS) {
        store_be<u16>(requestBody(), base);
        store_be<u16>(requestBody() + 2, count);
    }
}

// Ranks holding register reads by base, ahead of input register reads by base. The list's
// insertSorted() uses this to bring neighbours together, which merge() needs because it looks only
// at the reads that follow directly. Equal bases rank neither way, and neither do a read and a
// write. The two type tests must come before the cast.
bool mc_dataRead::schedulesBefore(const mc_data* other) const {
    if (other->isInstanceOfDataWrite()) return false;
    if (!other->isInstanceOfDataRead()) return true;
    const auto* read = static_cast<const mc_dataRead*>(other);
    if (function_ == MC_READ_HOLDING_REGISTERS) {
        return read->function_ == MC_READ_INPUT_REGISTERS ||
               (read->function_ == MC_READ_HOLDING_REGISTERS && base_ < read->base_);
    }
    if (function_ == MC_READ_INPUT_REGISTERS) {
        return read->function_ == MC_READ_INPUT_REGISTERS && base_ < read->base_;
    }
    // Coil, discrete input and exception status reads have no rank against other reads in either
    // direction, so their place depends on the order of insertion.
    return false;
}

// Collects the run of following reads that fit one request and returns a merged read in their
// place, or this when none fits. The caller, mergeWorking(), must link the result where this
// stood. The list has to be sorted already, since base_ is taken as the lowest register of the
// block.
mc_data* mc_dataRead::merge(u16 maxBlock, u16 boundaryCount, const u16* boundaries) {
    // Only register reads merge, because a member's share of the reply is located at two bytes per
    // register.
    if (function_ != MC_READ_HOLDING_REGISTERS && function_ != MC_READ_INPUT_REGISTERS) return this;
    // A read that names its own slave goes there alone: the merged read goes to the device's.
    if (getIpAddress() != nullptr) return this;
    u32 end = this->end();
    mc_dataRead* last = this;
    // The search stops at the first read that does not fit instead of skipping it: the merged read
    // takes over the whole chain from this to last, so one in between would be swallowed too.
    for (mc_data* n = next; n != nullptr && n->isInstanceOfDataRead(); n = n->next) {
        auto* read = static_cast<mc_dataRead*>(n);
        if (read->isMerged() || read->getIpAddress() != nullptr || read->function_ != function_ || read->base_ < base_)
            break;
        // The comparison keeps the subtraction from wrapping when reads overlap. With a block of
        // 100 to 109, end is 110, and a read at 120 leaves a gap of 10.
        const u32 gap = read->base_ > end ? read->base_ - end : 0;
        // Overlapping or equal reads span to the furthest end, so every member lies inside.
        const u32 newEnd = std::max<u32>(end, read->end());
        // The block length counts the gaps as well: base 100 with a new end of 125 asks for 25
        // registers and is refused when maxBlock is 20.
        if (gap >= kMergeGap || newEnd - base_ > maxBlock) break;
        bool crossesBoundary = false;
        // A boundary is the first register of a new area, so only one strictly inside splits the
        // block. For 100 up to an end of 125, a boundary at 120 stops the merge, while one at 100
        // or 125 does not.
        for (u16 b = 0; b < boundaryCount; ++b)
            crossesBoundary = crossesBoundary || (base_ < boundaries[b] && boundaries[b] < newEnd);
        if (crossesBoundary) break;
        // The block grows only after every test has passed, so end and last always describe an
        // acceptable request.
        end = newEnd;
        last = read;
    }
    if (last == this) return this;
    // The constructor cuts the chain after last and takes over what followed it; demerge() later
    // links the members back and deletes the merged read.
    return new mc_dataReadMerge(this, last, static_cast<u16>(end));
}

void mc_dataRead::printTo(FILE* stream) { printRegisters(stream, replyData()); }

// ---- Reads of a double value ------------------------------------------------------------------

mc_dataReadDouble::mc_dataReadDouble(ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type,
                                     ENUM_MCScalingTypes scaling, f64 low, f64 high, u8 decimalPoint, u8 bitNumber)
    : mc_dataRead(function, reg, master::registerCount(type)),
      type_(type),
      scaling_(scaling),
      low_(low),
      high_(high),
      decimalPoint_(
          checked(decimalPoint, 10, "Sanity Check Failed mc_dataReadDouble::mc_dataReadDouble() decPointPoss")),
      bitNumber_(checked(bitNumber, 16, "Sanity Check Failed mc_dataReadDouble::mc_dataReadDouble() bitNumber")) {}

// The list does not delete plain reads, so the caller keeps the returned pointer both to call
// readValue() and to delete the read in the end.
mc_dataReadDouble* mc_dataReadDouble::newTransaction(u8 device, ENUM_MCUpdateIntervals interval,
                                                     ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type,
                                                     ENUM_MCScalingTypes scaling, f64 low, f64 high, u8 decimalPoint,
                                                     u8 bitNumber) {
    auto* read = new mc_dataReadDouble(function, reg, type, scaling, low, high, decimalPoint, bitNumber);
    mc_deviceRunnable::add(device, read, interval);
    return read;
}

// d points at the value's first register, either in this read's own reply or inside a merged one,
// so nothing here may rely on rx_.
f64 mc_dataReadDouble::decode(const u8* d) const {
    const u16 raw16 = load_be<u16>(d);
    auto scaledUnsigned = [&](f64 raw, const char* message) {
        switch (scaling_) {
            case MC_SCALE_NONE: return raw;
            // Maps 0..65535 onto low_..high_: raw 13107 with limits 0 and 200 gives 40.
            case MC_SCALE_LINEAR: return raw * (high_ - low_) / 65535.0 + low_;
            case MC_SCALE_DECIMAL_POINT: return raw / power10(decimalPoint_);
        }
        shell::consolePrintf("%s\r\n", message);
        return kUnsupported;
    };
    // Signed values have no linear scaling; asking for it prints the message and gives
    // kUnsupported. With decimal point 2, raw -1250 gives -12.5.
    auto scaledSigned = [&](f64 raw, const char* message) {
        if (scaling_ == MC_SCALE_NONE) return raw;
        if (scaling_ == MC_SCALE_DECIMAL_POINT) return raw / power10(decimalPoint_);
        shell::consolePrintf("%s\r\n", message);
        return kUnsupported;
    };
    switch (type_) {
        case MC_REAL:
        // scaling_ is not consulted for a REAL, whereas the 32-bit integers below refuse any
        // scaling.
        case MC_REAL_SWAP: return std::bit_cast<f32>(word32(d, swappedType(type_)));
        case MC_DINT:
        case MC_DINT_SWAP:
            if (scaling_ != MC_SCALE_NONE) {
                shell::consolePrintf(
                    "Sanity Check Failed mc_dataReadDouble::readValue() Long - unsupported scaling\r\n");
                return kUnsupported;
            }
            // The cast restores the sign before widening: 0xFFFFFFFF becomes -1.
            return static_cast<i32>(word32(d, swappedType(type_)));
        case MC_UDINT:
        case MC_UDINT_SWAP:
            if (scaling_ != MC_SCALE_NONE) {
                shell::consolePrintf(
                    "Sanity Check Failed mc_dataReadDouble::readValue() ULong - unsupported scaling\r\n");
                return kUnsupported;
            }
            return word32(d, swappedType(type_));
        case MC_INT:
            return scaledSigned(static_cast<i16>(raw16),
                                "Sanity Check Failed mc_dataReadDouble::readValue() Integer - unsupported scalingd");
        case MC_BYTE:
            return scaledSigned(static_cast<i8>(d[1]),
                                "Sanity Check Failed mc_dataReadDouble::readValue() Integer - unsupported scalingd");
        case MC_UINT:
            return scaledUnsigned(raw16,
                                  "Sanity Check Failed mc_dataReadDouble::readValue() UInteger - unsupported scaling");
        case MC_UBYTE:
            return scaledUnsigned(d[0],
                                  "Sanity Check Failed mc_dataReadDouble::readValue() UInteger - unsupported scaling");
        // Bit 0 is the least significant bit of the register, so 0x0008 with bit number 3 gives
        // 1.0.
        case MC_BIT: return (raw16 >> bitNumber_) & 1u ? 1.0 : 0.0;
    }
    shell::consolePrintf("Sanity Check Failed mc_dataReadDouble::readValue() unsupported Type\r\n");
    return kUnsupported;
}

// Status and registers are read under one hold of the lock, matching the merged read that
// publishes both in one hold. Without success the result is 0.0, so a caller must check the status
// to tell it from a real zero.
f64 mc_dataReadDouble::readValue() const {
    lock();
    const f64 v = getStatus() == MC_SUCCESS ? decode(replyData()) : 0.0;
    unlock();
    return v;
}

void mc_dataReadDouble::printRegisters(FILE* stream, const u8* data) const {
    std::fprintf(stream, "Value = %f\r\n", decode(data));
}

// ---- Reads of an unsigned value ---------------------------------------------------------------

mc_dataReadUnsignedInt::mc_dataReadUnsignedInt(ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type)
    : mc_dataRead(function, reg, master::registerCount(type)), type_(type) {}

mc_dataReadUnsignedInt* mc_dataReadUnsignedInt::newTransaction(u8 device, ENUM_MCUpdateIntervals interval,
                                                               ENUM_MCFunctionCodes function, u16 reg,
                                                               ENUM_MCDataTypes type) {
    auto* read = new mc_dataReadUnsignedInt(function, reg, type);
    mc_deviceRunnable::add(device, read, interval);
    return read;
}

mc_dataReadUnsignedInt* mc_dataReadUnsignedInt::newTransaction(const char* host, u8 unit, ENUM_MCFunctionCodes function,
                                                               u16 reg, ENUM_MCDataTypes type, u32 timeoutMs,
                                                               u16 network) {
    auto* read = new mc_dataReadUnsignedInt(function, reg, type);
    // The target must be set before add() makes the read visible to others, and merge() tests the
    // address to keep such a read out of a block.
    read->setTarget(host, unit);
    mc_deviceRunnable::add(read, timeoutMs, network);
    return read;
}

u32 mc_dataReadUnsignedInt::decode(const u8* d) const {
    switch (type_) {
        case MC_REAL:
        case MC_REAL_SWAP: {
            // The range is tested before the cast because converting a float that does not fit is
            // undefined in C++. 3.9 gives 3, -0.5 gives 0, and NaN gives 0.
            const f32 v = std::bit_cast<f32>(word32(d, type_ == MC_REAL_SWAP));
            // Truncated; what an unsigned integer cannot hold reads as 0.
            return std::isfinite(v) && v > -1.0f && v < 4294967296.0f ? static_cast<u32>(v) : 0;
        }
        // The bit pattern is returned unchanged, so a DINT of -1 reads as 4294967295.
        case MC_DINT:
        case MC_UDINT:
        case MC_DINT_SWAP:
        case MC_UDINT_SWAP: return word32(d, swappedType(type_));
        case MC_INT:
        case MC_BYTE:
        case MC_UINT:
        case MC_UBYTE: return load_be<u16>(d);
        // MC_BIT ends here, since this class keeps no bit number to select with.
        default: break;
    }
    shell::consolePrintf("Sanity Check Failed mc_dataReadDouble::readValue() unsupported Type\r\n");
    return kUnsupportedUnsigned;
}

u32 mc_dataReadUnsignedInt::readValue() const {
    lock();
    const u32 v = getStatus() == MC_SUCCESS ? decode(replyData()) : 0;
    unlock();
    return v;
}

// data may be a slice of a merged reply, which is why the bytes are passed in and not taken from
// this read.
void mc_dataReadUnsignedInt::printRegisters(FILE* stream, const u8* data) const {
    std::fprintf(stream, "Value = %lu\r\n", static_cast<unsigned long>(decode(data)));
}
