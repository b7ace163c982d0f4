// Writes: frames, scheduling order and encoding; the diagnostics echo.
#include <cmath>
#include <cstring>

#include "base/be.h"
#include "master/mc_data.h"
#include "master/mc_device.h"
#include "shell/console_out.h"

namespace {

// Checked before narrowing, so that no finite double turns into an infinite REAL.
constexpr f64 kRealMax = 3.4028235e38;
constexpr u16 kCoilOn = 0xFF00;

// Any other code becomes a multiple register write, so the frame built by the constructor always
// has a write layout that setData() can fill.
ENUM_MCFunctionCodes writeFunction(ENUM_MCFunctionCodes f) {
    switch (f) {
        case MC_WRITE_SINGLE_COIL:
        case MC_WRITE_SINGLE_REGISTER:
        case MC_WRITE_MULTIPLE_COILS:
        case MC_WRITE_MULTIPLE_REGISTERS: return f;
        default:
            shell::consolePrintf("Sanity Check Failed mc_dataWrite::writeRequestLength()\r\n");
            return MC_WRITE_MULTIPLE_REGISTERS;
    }
}

// Coils are packed eight to a byte and rounded up: 10 coils take 2 bytes, 2 registers take 4.
u16 dataBytes(ENUM_MCFunctionCodes f, u16 count) {
    return static_cast<u16>(f == MC_WRITE_MULTIPLE_COILS ? (count + 7) / 8 : 2 * count);
}

// A single write carries its value where a multiple write has its count, so it stays at 12 bytes.
// The others add a byte count and the data: two registers give 4 + 13 = 17.
u16 requestLength(ENUM_MCFunctionCodes f, u16 count) {
    if (f == MC_WRITE_SINGLE_COIL || f == MC_WRITE_SINGLE_REGISTER) return 12;
    return static_cast<u16>(dataBytes(f, count) + 13);
}

// Only register writes take part in the ordering by base; coil writes have no rank of their own.
bool writeOrder(ENUM_MCFunctionCodes f) { return f == MC_WRITE_SINGLE_REGISTER || f == MC_WRITE_MULTIPLE_REGISTERS; }

// What encoding a value gave: registers to send, a value the type cannot carry, or no encoding of
// the type with its scaling.
enum class Encoded { Ok, Rejected, Unsupported };

// The inverse of the reads' word32(): 0x3F800000 goes out as 0x3F80, 0x0000, or as 0x0000, 0x3F80
// when swapped. It always returns Ok so that it can stand in the conditional expressions of
// writeValue().
Encoded encodeWords(u32 word, bool swapped, u16* out) {
    out[swapped ? 1 : 0] = static_cast<u16>(word >> 16);
    out[swapped ? 0 : 1] = static_cast<u16>(word & 0xFFFF);
    return Encoded::Ok;
}

// NaN fails both comparisons and is therefore rejected; the linear scaling in writeValue() relies
// on this.
bool within(f64 v, f64 low, f64 high) { return v >= low && v <= high; }

}  // namespace

// A write starts as MC_IDLE because its frame holds no value yet; setData() moves it to
// MC_PENDING. The expected reply is 12 bytes for each write function.
mc_dataWrite::mc_dataWrite(ENUM_MCFunctionCodes function, u16 base, u16 count)
    : mc_data(writeFunction(function), requestLength(writeFunction(function), count), 12, MC_IDLE),
      base_(base),
      count_(count) {
    store_be<u16>(requestBody(), base);
    // Single writes keep their value at body offset 2, so a count stored there would be taken for
    // data.
    if (function_ == MC_WRITE_MULTIPLE_COILS || function_ == MC_WRITE_MULTIPLE_REGISTERS) {
        store_be<u16>(requestBody() + 2, count);
        requestBody()[4] = static_cast<u8>(dataBytes(function_, count));
    }
}

// Register writes go by ascending base, 40 before 100, and ahead of coil writes. Equal bases rank
// neither way, nor does a write against a read.
bool mc_dataWrite::schedulesBefore(const mc_data* other) const {
    if (!other->isInstanceOfDataWrite() || !writeOrder(function_)) return false;
    const auto* write = static_cast<const mc_dataWrite*>(other);
    if (!writeOrder(write->function_)) return true;
    return base_ < write->base_;
}

// An idle register write is excluded because it has not been given a value.
bool mc_dataWrite::mergeableWrite() const { return writeOrder(function_) && getStatus() != MC_IDLE; }

// Puts the values into the request frame. Single writes use registers[0], so at least one element
// is required. Elements beyond count_ are ignored; when fewer are given, the remaining coils are
// cleared but the remaining registers keep what the frame held before.
void mc_dataWrite::setData(const u16* registers, u16 count) {
    switch (function_) {
        case MC_WRITE_SINGLE_COIL:
            // Standard slaves take only these two values.
            store_be<u16>(requestBody() + 2, registers[0] != 0 ? kCoilOn : 0);
            break;
        case MC_WRITE_SINGLE_REGISTER: store_be<u16>(requestBody() + 2, registers[0]); break;
        case MC_WRITE_MULTIPLE_COILS: {
            u8* bits = requestBody() + 5;
            // The loop below only sets bits, so coils left on by an earlier call would stay on
            // without this.
            std::memset(bits, 0, dataBytes(function_, count_));
            for (u16 i = 0; i < count_ && i < count; ++i) {
                // The first coil is the lowest bit of the first byte: index 10 lands in byte 1,
                // bit 2.
                if (registers[i] != 0) bits[i / 8] = static_cast<u8>(bits[i / 8] | (1u << (i % 8)));
            }
            break;
        }
        default:
            // Data starts at body offset 5, after base, count and byte count.
            for (u16 i = 0; i < count_ && i < count; ++i) store_be<u16>(requestBody() + 5 + 2 * i, registers[i]);
            break;
    }
    const ENUM_MCStatus s = getStatus();
    // Only an idle or previously rejected write becomes pending here. Any other status stays as it
    // is, although the frame already holds the new data.
    if (s == MC_IDLE || s == MC_MASTER_REJECT) storeStatus(MC_PENDING);
}

// ---- Writes of a double value -----------------------------------------------------------------

mc_dataWriteDouble::mc_dataWriteDouble(ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type,
                                       ENUM_MCScalingTypes scaling, f64 low, f64 high, u8 decimalPoint)
    : mc_dataWrite(function, reg, master::registerCount(type)),
      type_(type),
      scaling_(scaling),
      low_(low),
      high_(high),
      decimalPoint_(decimalPoint < 10 ? decimalPoint : 0) {
    // The initialiser has already replaced the value by 0, a factor of 1; this only reports it.
    if (decimalPoint >= 10) {
        shell::consolePrintf("Sanity Check Failed mc_dataWriteDouble::mc_dataWriteDouble() decPointPos\r\n");
    }
}

mc_dataWriteDouble* mc_dataWriteDouble::newTransaction(u8 device, ENUM_MCUpdateIntervals interval,
                                                       ENUM_MCFunctionCodes function, u16 reg, ENUM_MCDataTypes type,
                                                       ENUM_MCScalingTypes scaling, f64 low, f64 high,
                                                       u8 decimalPoint) {
    // The write is added while still idle; the first value accepted by writeValue() makes it
    // pending.
    auto* write = new mc_dataWriteDouble(function, reg, type, scaling, low, high, decimalPoint);
    mc_deviceRunnable::add(device, write, interval);
    return write;
}

// Encodes v into one or two registers, with three outcomes: an accepted value goes to setData(),
// one the type cannot carry sets MC_MASTER_REJECT, and an unsupported type or scaling only prints
// a message. In the last two cases the frame keeps its former data. The lock is held throughout,
// so value, frame and status change together.
void mc_dataWriteDouble::writeValue(f64 v) {
    lock();
    lastValue_ = v;
    u16 regs[2] = {};
    Encoded e = Encoded::Unsupported;
    const char* unsupported = "Sanity Check Failed mc_dataWriteDouble::writeValue() unsupported Type";
    const bool unscaled = scaling_ == MC_SCALE_NONE;
    if (!std::isfinite(v)) {
        // A value that is no number is never truncated into one.
        e = Encoded::Rejected;
    } else {
        switch (type_) {
            case MC_REAL:
            case MC_REAL_SWAP:
                e = within(v, -kRealMax, kRealMax)
                        ? encodeWords(std::bit_cast<u32>(static_cast<f32>(v)), type_ == MC_REAL_SWAP, regs)
                        : Encoded::Rejected;
                break;
            case MC_DINT:
            case MC_DINT_SWAP:
                unsupported = "Sanity Check Failed mc_dataWriteDouble::writeValue() Long - unsupported scaling";
                // With any scaling e stays Unsupported, and the message chosen above is printed.
                if (unscaled) {
                    // The range test must precede the cast, which is undefined for a value that
                    // does not fit. Fractions are cut towards zero, 2.9 to 2, and going through
                    // i32 lets -1 become 0xFFFFFFFF.
                    e = within(v, -2147483648.0, 2147483647.0)
                            ? encodeWords(static_cast<u32>(static_cast<i32>(v)), type_ == MC_DINT_SWAP, regs)
                            : Encoded::Rejected;
                }
                break;
            case MC_UDINT:
            case MC_UDINT_SWAP:
                unsupported = "Sanity Check Failed mc_dataWriteDouble::writeValue() ULong - unsupported scaling";
                if (unscaled) {
                    e = within(v, 0.0, 4294967295.0) ? encodeWords(static_cast<u32>(v), type_ == MC_UDINT_SWAP, regs)
                                                     : Encoded::Rejected;
                }
                break;
            case MC_INT:
            case MC_BYTE:
            case MC_UINT:
            case MC_UBYTE: {
                unsupported = "Sanity Check Failed mc_dataWriteDouble::writeValue() UInteger - unsupported scaling";
                f64 raw = v;
                // Undoes the division made when reading: 12.5 with decimal point 1 is sent as 125.
                // The linear case maps low_..high_ onto 0..65535, so 50 between 0 and 100 gives
                // 32767.5, sent as 32767.
                if (scaling_ == MC_SCALE_DECIMAL_POINT && (type_ == MC_INT || type_ == MC_UINT)) {
                    raw = v * std::pow(10.0, decimalPoint_);
                } else if (scaling_ == MC_SCALE_LINEAR && type_ == MC_UINT) {
                    // No span, no scale: never a division by zero sent as a value.
                    raw = high_ != low_ ? (v - low_) / (high_ - low_) * 65535.0 : NAN;
                } else if (!unscaled) {
                    // Leaves the switch with e still Unsupported, before any register is computed.
                    break;
                }
                if (type_ == MC_INT) {
                    // The limits apply to the scaled value before its fraction is cut, so 32767.5
                    // is rejected, not sent as 32767.
                    e = within(raw, -32768.0, 32767.0) ? Encoded::Ok : Encoded::Rejected;
                    regs[0] = e == Encoded::Ok ? static_cast<u16>(static_cast<i16>(raw)) : 0;
                } else if (type_ == MC_UINT) {
                    // With linear scaling this also rejects a value outside low_..high_, since it
                    // maps below 0 or above 65535.
                    e = within(raw, 0.0, 65535.0) ? Encoded::Ok : Encoded::Rejected;
                    regs[0] = e == Encoded::Ok ? static_cast<u16>(raw) : 0;
                } else {
                    e = within(raw, 0.0, 255.0) ? Encoded::Ok : Encoded::Rejected;
                    const u8 byte = e == Encoded::Ok ? static_cast<u8>(raw) : 0;
                    // BYTE goes out sign-extended, UBYTE in the low byte.
                    regs[0] = type_ == MC_BYTE ? static_cast<u16>(static_cast<i16>(static_cast<i8>(byte))) : byte;
                }
                break;
            }
            default: break;
        }
    }
    switch (e) {
        case Encoded::Ok: setData(regs, master::registerCount(type_)); break;
        case Encoded::Rejected: setStatus(MC_MASTER_REJECT); break;
        case Encoded::Unsupported: shell::consolePrintf("%s\r\n", unsupported); break;
    }
    unlock();
}

// Prints the value last passed to writeValue(), even when it was rejected and never reached the
// frame.
void mc_dataWriteDouble::printTo(FILE* stream) { std::fprintf(stream, "Value = %f\r\n", lastValue_); }

// ---- Diagnostics echo -------------------------------------------------------------------------

namespace {
constexpr u8 kEchoData[2] = {0xA5, 0xB6};
}

// Subfunction 0 asks the slave to return the query data, so request and reply are both 12 bytes
// and setStatus() can compare them byte by byte. The frame is complete here, hence MC_PENDING from
// the start.
mc_dataLoopback::mc_dataLoopback() : mc_data(MC_DIAGNOSTICS, 12, 12, MC_PENDING) {
    store_be<u16>(requestBody(), 0x0000);
    requestBody()[2] = kEchoData[0];
    requestBody()[3] = kEchoData[1];
}

mc_dataLoopback* mc_dataLoopback::newTransaction(u8 device) {
    auto* echo = new mc_dataLoopback();
    mc_deviceRunnable::add(device, echo, MC_ACYCLIC);
    return echo;
}

// Success is kept only when the reply repeats the request, header included; otherwise it becomes
// MC_LOOPBACK_FAIL. Other statuses are stored unchanged, without looking at the reply.
void mc_dataLoopback::setStatus(ENUM_MCStatus status) {
    lock();
    ENUM_MCStatus s = status;
    if (status == MC_SUCCESS) {
        for (std::size_t i = 0; i < 12; ++i) {
            if (tx_[i] == rx_[i]) continue;
            // A slave may count the length after its own fashion: byte 5 reading 8 is no mismatch.
            if (i == 5 && rx_[5] == 8) continue;
            // One differing byte is enough, and later matching bytes do not reset the result.
            s = MC_LOOPBACK_FAIL;
        }
    }
    storeStatus(s);
    unlock();
}
