// The master's transactions without a slave: frame lengths, decoding, encoding, reply checks,
// scheduling order and merging.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kernel/clock.h"
#include "master/mc_data.h"
#include "master/mc_data_list.h"
#include "master/mc_reply.h"

namespace {

// Transactions made as locals of a test body are destroyed before TearDown runs, so they are gone
// by the time the clock is shut down.
class McData : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }
};

// tx and rx are lengths of whole frames, including the six header bytes before the unit. make
// returns a new object that the caller must own.
struct LengthCase {
    const char* what;
    std::function<mc_data*()> make;
    std::size_t tx;
    std::size_t rx;
};

TEST_F(McData, FrameLengthsPerClassAndFunction) {
    // A read request is 12 bytes: six of header, unit, function, and two each for address and
    // count. Its reply has 9 bytes before the data, so one REAL gives 13 and up to eight coils
    // give 10. Multiple writes add a byte count and the data to the 12: a REAL makes 17, two coils
    // in one byte make 14. Function codes a class does not know fall back to 3 for reads and 16
    // for writes.
    const LengthCase cases[] = {
        {"coils, one", [] { return new mc_dataReadDouble(MC_READ_COILS, 5, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 0); }, 12,
         10},
        {"inputs, REAL",
         [] { return new mc_dataReadDouble(MC_READ_DISCRETE_INPUTS, 5, MC_REAL, MC_SCALE_NONE, 0, 0, 0, 0); }, 12, 10},
        {"holding REAL",
         [] { return new mc_dataReadDouble(MC_READ_HOLDING_REGISTERS, 5, MC_REAL, MC_SCALE_NONE, 0, 0, 0, 0); }, 12,
         13},
        {"input INT", [] { return new mc_dataReadUnsignedInt(MC_READ_INPUT_REGISTERS, 5, MC_INT); }, 12, 11},
        {"exception status", [] { return new mc_dataReadUnsignedInt(MC_READ_EXCEPTION_STATUS, 0, MC_UBYTE); }, 8, 9},
        {"unknown read as 3",
         [] { return new mc_dataReadUnsignedInt(static_cast<ENUM_MCFunctionCodes>(9), 0, MC_UDINT); }, 12, 13},
        {"coil write", [] { return new mc_dataWriteDouble(MC_WRITE_SINGLE_COIL, 5, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0); },
         12, 12},
        {"register write",
         [] { return new mc_dataWriteDouble(MC_WRITE_SINGLE_REGISTER, 5, MC_INT, MC_SCALE_NONE, 0, 0, 0); }, 12, 12},
        {"coils write, two",
         [] { return new mc_dataWriteDouble(MC_WRITE_MULTIPLE_COILS, 5, MC_REAL, MC_SCALE_NONE, 0, 0, 0); }, 14, 12},
        {"registers write REAL",
         [] { return new mc_dataWriteDouble(MC_WRITE_MULTIPLE_REGISTERS, 5, MC_REAL, MC_SCALE_NONE, 0, 0, 0); }, 17,
         12},
        {"unknown write as 16",
         [] { return new mc_dataWriteDouble(static_cast<ENUM_MCFunctionCodes>(3), 5, MC_INT, MC_SCALE_NONE, 0, 0, 0); },
         15, 12},
        {"echo", [] { return new mc_dataLoopback(); }, 12, 12},
    };
    for (const LengthCase& c : cases) {
        std::unique_ptr<mc_data> item(c.make());
        EXPECT_EQ(item->request().size(), c.tx) << c.what;
        EXPECT_EQ(item->replyLength(), c.rx) << c.what;
        // The length field leaves out the six bytes up to and including itself, so a 12-byte
        // request must carry 6 there.
        EXPECT_EQ(item->request()[5], c.tx - 6) << c.what;
    }
}

// low and high are the ends of linear scaling, decimalPoint is the number of decimals, and bit
// counts from the register's lowest bit. Fields that a case's scaling or type does not use are 0.
struct DecodeCase {
    ENUM_MCDataTypes type;
    ENUM_MCScalingTypes scaling;
    f64 low, high;
    u8 decimalPoint, bit;
    std::vector<u8> data;
    f64 value;
};

TEST_F(McData, DecodesEveryTypeAndScaling) {
    // Swapped types send the low word first: 00 02 00 01 is 0x00010002 = 65538. Decimal scaling
    // divides, so 0x3039 = 12345 with two decimals is 123.45, and linear scaling maps 0 to 65535
    // onto low to high. Combinations that cannot be decoded, such as a scaled DINT or a linear
    // INT, give -999999. BYTE takes the register's low byte with its sign (0xC8 is -56).
    const DecodeCase cases[] = {
        {MC_REAL, MC_SCALE_NONE, 0, 0, 0, 0, {0x41, 0x20, 0, 0}, 10.0},
        {MC_REAL_SWAP, MC_SCALE_NONE, 0, 0, 0, 0, {0, 0, 0x41, 0x20}, 10.0},
        {MC_DINT, MC_SCALE_NONE, 0, 0, 0, 0, {0xFF, 0xFF, 0xFF, 0xFE}, -2.0},
        {MC_DINT_SWAP, MC_SCALE_NONE, 0, 0, 0, 0, {0xFF, 0xFE, 0xFF, 0xFF}, -2.0},
        {MC_DINT, MC_SCALE_DECIMAL_POINT, 0, 0, 1, 0, {0, 0, 0, 1}, -999999.0},
        {MC_UDINT, MC_SCALE_NONE, 0, 0, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
        {MC_UDINT_SWAP, MC_SCALE_NONE, 0, 0, 0, 0, {0x00, 0x02, 0x00, 0x01}, 65538.0},
        {MC_UDINT, MC_SCALE_LINEAR, 0, 1, 0, 0, {0, 0, 0, 1}, -999999.0},
        {MC_INT, MC_SCALE_NONE, 0, 0, 0, 0, {0xFF, 0x38}, -200.0},
        {MC_INT, MC_SCALE_DECIMAL_POINT, 0, 0, 1, 0, {0xFF, 0x38}, -20.0},
        {MC_INT, MC_SCALE_LINEAR, 0, 100, 0, 0, {0x00, 0x01}, -999999.0},
        {MC_BYTE, MC_SCALE_NONE, 0, 0, 0, 0, {0x12, 0xC8}, -56.0},
        {MC_BYTE, MC_SCALE_LINEAR, 0, 100, 0, 0, {0x12, 0xC8}, -999999.0},
        {MC_UINT, MC_SCALE_LINEAR, 0, 100, 0, 0, {0xFF, 0xFF}, 100.0},
        {MC_UINT, MC_SCALE_LINEAR, 0, 100, 0, 0, {0x00, 0x00}, 0.0},
        {MC_UINT, MC_SCALE_DECIMAL_POINT, 0, 0, 2, 0, {0x30, 0x39}, 123.45},
        {MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 0, {0x12, 0xC8}, 18.0},  // the high byte, as the slaves expect
        {MC_BIT, MC_SCALE_NONE, 0, 0, 0, 3, {0x00, 0x08}, 1.0},
        {MC_BIT, MC_SCALE_NONE, 0, 0, 0, 2, {0x00, 0x08}, 0.0},
        {MC_BIT, MC_SCALE_NONE, 0, 0, 0, 15, {0x80, 0x00}, 1.0},
    };
    for (const DecodeCase& c : cases) {
        mc_dataReadDouble read(MC_READ_HOLDING_REGISTERS, 0, c.type, c.scaling, c.low, c.high, c.decimalPoint, c.bit);
        std::vector<u8> data = c.data;
        // Pads one-register cases to four bytes, so that the buffer covers two registers whatever
        // the type reads.
        data.resize(4, 0);
        // A tolerance is used because a value such as 123.45 has no exact binary form.
        EXPECT_NEAR(read.decode(data.data()), c.value, 1e-9) << "type " << int(c.type) << " scaling " << int(c.scaling);
    }
}

TEST_F(McData, DecodesUnsignedReads) {
    // The unsigned reader treats registers differently from the double reader: INT 0xFF38 is 65336
    // and not -200, and UBYTE returns the whole register 0x12C8 and not its high byte. A negative
    // REAL gives 0, and BIT, which it does not decode, gives 999999.
    const struct {
        ENUM_MCDataTypes type;
        std::vector<u8> data;
        u32 value;
    } cases[] = {
        {MC_REAL, {0x41, 0x28, 0, 0}, 10},  // 10.5 truncated
        {MC_REAL, {0xC1, 0x20, 0, 0}, 0},   // -10: no unsigned value
        {MC_REAL_SWAP, {0, 0, 0x41, 0x28}, 10},
        {MC_DINT, {0x00, 0x01, 0x00, 0x02}, 65538},
        {MC_UDINT_SWAP, {0x00, 0x01, 0x00, 0x02}, 131073},
        {MC_INT, {0xFF, 0x38}, 65336},
        {MC_UBYTE, {0x12, 0xC8}, 0x12C8},
        {MC_BIT, {0, 1}, 999999},
    };
    for (const auto& c : cases) {
        mc_dataReadUnsignedInt read(MC_READ_HOLDING_REGISTERS, 0, c.type);
        std::vector<u8> data = c.data;
        data.resize(4, 0);
        EXPECT_EQ(read.decode(data.data()), c.value) << "type " << int(c.type);
    }
}

struct EncodeCase {
    const char* what;
    ENUM_MCFunctionCodes function;
    ENUM_MCDataTypes type;
    ENUM_MCScalingTypes scaling;
    f64 low, high;
    u8 decimalPoint;
    f64 value;
    // MC_PENDING means the value was accepted and is waiting to be sent, MC_MASTER_REJECT that it
    // does not fit the type or scaling. MC_IDLE marks type and scaling pairs the writer does not
    // handle. In the last two the value bytes stay zero.
    ENUM_MCStatus status;
    std::vector<u8> data;  // the request's value bytes (after the byte count for 15/16)
};

TEST_F(McData, EncodesWritesAndRejectsWhatTheTypeCannotCarry) {
    // Fractions are cut off, not rounded: -2.7 becomes -2, and 50 on a 0 to 100 scale is 32767.5
    // and is sent as 0x7FFF. Decimal scaling multiplies, so -3.5 with one decimal is -35 = 0xFFDD.
    // Equal scale ends are rejected because they leave no span to divide by. BYTE fills the high
    // byte with the sign of the low one, so 200 goes out as FF C8, while UBYTE sends 00 C8.
    const EncodeCase cases[] = {
        {"REAL", MC_WRITE_MULTIPLE_REGISTERS, MC_REAL, MC_SCALE_NONE, 0, 0, 0, 10.0, MC_PENDING, {0x41, 0x20, 0, 0}},
        {"REAL swap",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_REAL_SWAP,
         MC_SCALE_NONE,
         0,
         0,
         0,
         10.0,
         MC_PENDING,
         {0, 0, 0x41, 0x20}},
        {"REAL too big",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_REAL,
         MC_SCALE_NONE,
         0,
         0,
         0,
         1e39,
         MC_MASTER_REJECT,
         {0, 0, 0, 0}},
        {"REAL NaN", MC_WRITE_MULTIPLE_REGISTERS, MC_REAL, MC_SCALE_NONE, 0, 0, 0, NAN, MC_MASTER_REJECT, {0, 0, 0, 0}},
        {"REAL infinite",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_REAL,
         MC_SCALE_NONE,
         0,
         0,
         0,
         INFINITY,
         MC_MASTER_REJECT,
         {0, 0, 0, 0}},
        {"DINT",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_DINT,
         MC_SCALE_NONE,
         0,
         0,
         0,
         -2.7,
         MC_PENDING,
         {0xFF, 0xFF, 0xFF, 0xFE}},
        {"DINT swap",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_DINT_SWAP,
         MC_SCALE_NONE,
         0,
         0,
         0,
         65538,
         MC_PENDING,
         {0, 2, 0, 1}},
        {"DINT scaled",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_DINT,
         MC_SCALE_DECIMAL_POINT,
         0,
         0,
         1,
         5,
         MC_IDLE,
         {0, 0, 0, 0}},
        {"UDINT negative",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_UDINT,
         MC_SCALE_NONE,
         0,
         0,
         0,
         -1,
         MC_MASTER_REJECT,
         {0, 0, 0, 0}},
        {"UDINT",
         MC_WRITE_MULTIPLE_REGISTERS,
         MC_UDINT,
         MC_SCALE_NONE,
         0,
         0,
         0,
         4294967295.0,
         MC_PENDING,
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"INT decimal",
         MC_WRITE_SINGLE_REGISTER,
         MC_INT,
         MC_SCALE_DECIMAL_POINT,
         0,
         0,
         1,
         -3.5,
         MC_PENDING,
         {0xFF, 0xDD}},
        {"INT too big", MC_WRITE_SINGLE_REGISTER, MC_INT, MC_SCALE_NONE, 0, 0, 0, 40000, MC_MASTER_REJECT, {0, 0}},
        {"INT linear", MC_WRITE_SINGLE_REGISTER, MC_INT, MC_SCALE_LINEAR, 0, 10, 0, 5, MC_IDLE, {0, 0}},
        {"UINT linear", MC_WRITE_SINGLE_REGISTER, MC_UINT, MC_SCALE_LINEAR, 0, 100, 0, 50, MC_PENDING, {0x7F, 0xFF}},
        {"UINT linear above",
         MC_WRITE_SINGLE_REGISTER,
         MC_UINT,
         MC_SCALE_LINEAR,
         0,
         100,
         0,
         150,
         MC_MASTER_REJECT,
         {0, 0}},
        {"UINT no span", MC_WRITE_SINGLE_REGISTER, MC_UINT, MC_SCALE_LINEAR, 5, 5, 0, 5, MC_MASTER_REJECT, {0, 0}},
        {"UINT decimal", MC_WRITE_SINGLE_REGISTER, MC_UINT, MC_SCALE_DECIMAL_POINT, 0, 0, 2, 1.5, MC_PENDING, {0, 150}},
        {"BYTE", MC_WRITE_SINGLE_REGISTER, MC_BYTE, MC_SCALE_NONE, 0, 0, 0, 200, MC_PENDING, {0xFF, 0xC8}},
        {"UBYTE", MC_WRITE_SINGLE_REGISTER, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 200, MC_PENDING, {0x00, 0xC8}},
        {"UBYTE too big", MC_WRITE_SINGLE_REGISTER, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 256, MC_MASTER_REJECT, {0, 0}},
        {"coil on", MC_WRITE_SINGLE_COIL, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 1, MC_PENDING, {0xFF, 0x00}},
        {"coil on, any value", MC_WRITE_SINGLE_COIL, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 7, MC_PENDING, {0xFF, 0x00}},
        {"coil off", MC_WRITE_SINGLE_COIL, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 0, MC_PENDING, {0x00, 0x00}},
        {"coils", MC_WRITE_MULTIPLE_COILS, MC_UBYTE, MC_SCALE_NONE, 0, 0, 0, 1, MC_PENDING, {0x01}},
    };
    for (const EncodeCase& c : cases) {
        // Address 300 is 0x012C; its two bytes differ and neither is zero, so the address checks
        // below would notice a swapped or lost byte.
        mc_dataWriteDouble write(c.function, 300, c.type, c.scaling, c.low, c.high, c.decimalPoint);
        write.writeValue(c.value);
        EXPECT_EQ(write.getStatus(), c.status) << c.what;
        // The value of a single write starts right after the address, at byte 10. Functions 15 and
        // 16 put a two-byte count and a byte count in between, which moves it to 13.
        const std::size_t at = c.function == MC_WRITE_SINGLE_COIL || c.function == MC_WRITE_SINGLE_REGISTER ? 10 : 13;
        const std::vector<u8> sent(write.request().begin() + at, write.request().begin() + at + c.data.size());
        EXPECT_EQ(sent, c.data) << c.what;
        EXPECT_EQ(write.request()[8], 300 >> 8) << c.what;
        EXPECT_EQ(write.request()[9], 300 & 0xFF) << c.what;
    }
}

TEST_F(McData, AcceptedValueEndsAMasterReject) {
    // A rejected value does not block the transaction: -1 has no UINT form, yet the next valid
    // value takes the same object from MC_MASTER_REJECT to MC_PENDING. Byte 11 is the low byte of
    // the register value.
    mc_dataWriteDouble write(MC_WRITE_SINGLE_REGISTER, 1, MC_UINT, MC_SCALE_NONE, 0, 0, 0);
    EXPECT_EQ(write.getStatus(), MC_IDLE);
    write.writeValue(-1);
    EXPECT_EQ(write.getStatus(), MC_MASTER_REJECT);
    write.writeValue(12);
    EXPECT_EQ(write.getStatus(), MC_PENDING);
    EXPECT_EQ(write.request()[11], 12);
}

// ---- Reply checks ---------------------------------------------------------------------------

std::vector<u8> frame(u16 tid, u8 unit, u8 function, std::vector<u8> body) {
    // Builds requests and replies alike. The length byte counts unit, function and body, so a body
    // of five bytes gives 7; the high length byte is fixed at 0, which limits the body to 253
    // bytes.
    std::vector<u8> f{
        static_cast<u8>(tid >> 8), static_cast<u8>(tid), 0, 0, 0, static_cast<u8>(body.size() + 2), unit, function};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

TEST(McReply, ChecksEveryPartOfTheReply) {
    // Asks for two registers from 100, so a good reply must announce 4 data bytes.
    const std::vector<u8> read = frame(7, 1, 3, {0x00, 0x64, 0x00, 0x02});
    // Asks for ten coils, which pack into two bytes; a reply with one byte is therefore too short.
    const std::vector<u8> coils = frame(7, 1, 1, {0x00, 0x64, 0x00, 0x0A});
    // Writes two registers from 100. The good reply repeats just address and count, the first four
    // bytes of this body.
    const std::vector<u8> write = frame(7, 1, 16, {0x00, 0x64, 0x00, 0x02, 0x04, 1, 2, 3, 4});
    // The request member is a reference to one of the three frames above, which outlive the table.
    // A reply that does not fit its request counts as MC_TIMEOUT, as if nothing had arrived.
    // Exception replies are told apart by the function byte with its top bit set, 0x83 for
    // function 3, and their code selects the outcome; codes without a status of their own become
    // MC_UNKNOWN_ERROR.
    const struct {
        const char* what;
        const std::vector<u8>& request;
        std::vector<u8> reply;
        ENUM_MCStatus outcome;
    } cases[] = {
        {"good read", read, frame(7, 1, 3, {4, 1, 2, 3, 4}), MC_SUCCESS},
        {"other transaction", read, frame(8, 1, 3, {4, 1, 2, 3, 4}), MC_TIMEOUT},
        {"other unit", read, frame(7, 2, 3, {4, 1, 2, 3, 4}), MC_TIMEOUT},
        {"other function", read, frame(7, 1, 4, {4, 1, 2, 3, 4}), MC_TIMEOUT},
        {"byte count not asked", read, frame(7, 1, 3, {2, 1, 2}), MC_TIMEOUT},
        {"byte count beyond the bytes", read, frame(7, 1, 3, {4, 1, 2}), MC_TIMEOUT},
        {"good coils", coils, frame(7, 1, 1, {2, 0xFF, 0x03}), MC_SUCCESS},
        {"coils short", coils, frame(7, 1, 1, {1, 0xFF}), MC_TIMEOUT},
        {"exception 2", read, frame(7, 1, 0x83, {2}), MC_ILLEGAL_ADDRESS},
        {"exception 11", read, frame(7, 1, 0x83, {11}), MC_NO_RESPONSE},
        {"exception 14", read, frame(7, 1, 0x83, {14}), MC_UNKNOWN_ERROR},
        {"exception 21", read, frame(7, 1, 0x83, {21}), MC_UNKNOWN_ERROR},
        {"exception 23", read, frame(7, 1, 0x83, {23}), MC_UNKNOWN_ERROR},
        {"exception 255", read, frame(7, 1, 0x83, {255}), MC_UNKNOWN_ERROR},
        {"exception 0", read, frame(7, 1, 0x83, {0}), MC_UNKNOWN_ERROR},
        {"exception without code", read, frame(7, 1, 0x83, {}), MC_TIMEOUT},
        {"good echo", write, frame(7, 1, 16, {0x00, 0x64, 0x00, 0x02}), MC_SUCCESS},
        {"echo of another count", write, frame(7, 1, 16, {0x00, 0x64, 0x00, 0x03}), MC_TIMEOUT},
        {"no echo", write, frame(7, 1, 16, {}), MC_TIMEOUT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc_reply::check(c.request.data(), c.request.size(), c.reply.data(), c.reply.size()), c.outcome)
            << c.what;
    }
    std::vector<u8> lying = frame(7, 1, 3, {4, 1, 2, 3, 4});
    // Five body bytes plus unit and function make 7, so 9 promises two bytes that are not in the
    // buffer; the check must compare the field with the size it is given.
    lying[5] = 9;  // says more than arrived
    EXPECT_EQ(mc_reply::check(read.data(), read.size(), lying.data(), lying.size()), MC_TIMEOUT);
}

TEST(McReply, BodyLengthMustFitTheBuffer) {
    const struct {
        u16 length;
        std::size_t rx;
        int body;
    } cases[] = {{0, 13, -1}, {1, 13, -1}, {2, 13, 0}, {3, 9, 1}, {7, 13, 5}, {8, 13, -1}, {0xFFFF, 13, -1}};
    for (const auto& c : cases) {
        const u8 header[8] = {0, 0, 0, 0, static_cast<u8>(c.length >> 8), static_cast<u8>(c.length), 1, 3};
        EXPECT_EQ(mc_reply::bodyLength(header, c.rx), c.body) << c.length;
    }
}

// ---- Order and merging ----------------------------------------------------------------------

struct Planned {
    ENUM_MCFunctionCodes function;
    u16 reg;
    ENUM_MCDataTypes type;
};
// One transaction as it would go out. count is in registers, or in coils for the coil functions,
// and covers the whole span of a merged read including the gaps between its members.
struct Sent {
    u8 function;
    u16 base;
    u16 count;
    bool merged;
    bool operator==(const Sent&) const = default;
};
// Lets a failed comparison print the transactions in readable form.
std::ostream& operator<<(std::ostream& o, const Sent& s) {
    return o << "{fn " << int(s.function) << " @" << s.base << " x" << s.count << (s.merged ? " merged}" : "}");
}

// What one sweep of the list sends, in order.
std::vector<Sent> sweepOnce(mc_dataList& list) {
    std::vector<Sent> sent;
    // A null result ends the sweep, and the next call starts a new one, which is how the tests
    // sweep the same list repeatedly. Each item is given back with doneWith() before the next is
    // asked for.
    while (mc_data* item = list.getNextInList()) {
        // An item must be either a read or a write here: base() and count() are taken from the
        // write whenever the read cast fails, so any other kind of transaction would lead to a
        // null pointer.
        const auto* read = dynamic_cast<mc_dataRead*>(item);
        const auto* write = dynamic_cast<mc_dataWrite*>(item);
        sent.push_back({item->getFunction(), read ? read->base() : write->base(), read ? read->count() : write->count(),
                        read != nullptr && read->isMerged()});
        list.doneWith(item);
    }
    return sent;
}

// What one sweep of a list holding the items sends, in order.
std::vector<Sent> sweep(const std::vector<Planned>& items, bool merge, u16 maxBlock,
                        std::vector<std::unique_ptr<mc_data>>* owned) {
    mc_dataList list;
    list.setMergeEnable(merge);
    list.setMaxBlockSize(maxBlock);
    for (const Planned& p : items) {
        // The function numbers from single coil write upwards are treated as writes, except for
        // the exception status, which lies among them but is a read.
        if (p.function >= MC_WRITE_SINGLE_COIL && p.function != MC_READ_EXCEPTION_STATUS) {
            auto* w = new mc_dataWriteDouble(p.function, p.reg, p.type, MC_SCALE_NONE, 0, 0, 0);
            // An accepted value moves the write from MC_IDLE to MC_PENDING before it joins the
            // list.
            w->writeValue(1);
            owned->emplace_back(w);
        } else {
            owned->emplace_back(new mc_dataReadDouble(p.function, p.reg, p.type, MC_SCALE_NONE, 0, 0, 0, 0));
        }
        list.addToList(owned->back().get());
    }
    std::vector<Sent> sent = sweepOnce(list);
    // The list is a local while the items live on in owned, so they are taken out before the list
    // is destroyed.
    for (auto& o : *owned) list.removeFromList(o.get());
    return sent;
}

TEST_F(McData, SweepsInSchedulingOrderAndMergesNeighbouringReads) {
    // Items are given in the order they are added, which in several cases is not the order
    // expected in sent.
    const struct {
        const char* what;
        std::vector<Planned> items;
        bool merge;
        u16 maxBlock;
        std::vector<Sent> sent;
    } cases[] = {
        {"100 x2 and 110 x1 merge",
         {{MC_READ_HOLDING_REGISTERS, 110, MC_INT}, {MC_READ_HOLDING_REGISTERS, 100, MC_REAL}},
         true,
         32,
         {{3, 100, 11, true}}},
        {"gap 22 merges",
         {{MC_READ_HOLDING_REGISTERS, 100, MC_REAL}, {MC_READ_HOLDING_REGISTERS, 124, MC_INT}},
         true,
         32,
         {{3, 100, 25, true}}},
        {"gap 24 does not",
         {{MC_READ_HOLDING_REGISTERS, 100, MC_REAL}, {MC_READ_HOLDING_REGISTERS, 126, MC_INT}},
         true,
         32,
         {{3, 100, 2, false}, {3, 126, 1, false}}},
        {"block size",
         {{MC_READ_HOLDING_REGISTERS, 100, MC_REAL},
          {MC_READ_HOLDING_REGISTERS, 120, MC_REAL},
          {MC_READ_HOLDING_REGISTERS, 140, MC_REAL}},
         true,
         32,
         {{3, 100, 22, true}, {3, 140, 2, false}}},
        {"merging off",
         {{MC_READ_HOLDING_REGISTERS, 110, MC_INT}, {MC_READ_HOLDING_REGISTERS, 100, MC_REAL}},
         false,
         32,
         {{3, 100, 2, false}, {3, 110, 1, false}}},
        {"functions 3 before 4, never merged",
         {{MC_READ_INPUT_REGISTERS, 100, MC_INT}, {MC_READ_HOLDING_REGISTERS, 100, MC_INT}},
         true,
         32,
         {{3, 100, 1, false}, {4, 100, 1, false}}},
        {"equal bases span the longer",
         {{MC_READ_HOLDING_REGISTERS, 100, MC_INT}, {MC_READ_HOLDING_REGISTERS, 100, MC_REAL}},
         true,
         32,
         {{3, 100, 2, true}}},
        {"overlap spans the furthest end",
         {{MC_READ_HOLDING_REGISTERS, 100, MC_REAL}, {MC_READ_HOLDING_REGISTERS, 101, MC_INT}},
         true,
         32,
         {{3, 100, 2, true}}},
        {"reads before writes, writes by register",
         {{MC_WRITE_MULTIPLE_REGISTERS, 50, MC_REAL},
          {MC_WRITE_SINGLE_REGISTER, 10, MC_INT},
          {MC_READ_HOLDING_REGISTERS, 900, MC_INT}},
         true,
         32,
         {{3, 900, 1, false}, {6, 10, 1, false}, {16, 50, 2, false}}},
        {"coils are never merged",
         {{MC_READ_COILS, 1, MC_UBYTE}, {MC_READ_COILS, 2, MC_UBYTE}},
         true,
         32,
         {{1, 2, 1, false}, {1, 1, 1, false}}},
    };
    for (const auto& c : cases) {
        // A fresh owner for each case keeps the items alive through the sweep and frees them at
        // the end of the iteration, after sweep() has taken them off its list.
        std::vector<std::unique_ptr<mc_data>> owned;
        EXPECT_EQ(sweep(c.items, c.merge, c.maxBlock, &owned), c.sent) << c.what;
    }
}

// A list that changes after it has merged undoes its merged reads first: an item added inside a
// merged span joins it, merging switched off sends each read alone, a removed member shrinks the
// span.
TEST_F(McData, AMergedListIsUndoneBeforeItChanges) {
    mc_dataList list;
    mc_dataReadDouble low(MC_READ_HOLDING_REGISTERS, 100, MC_REAL, MC_SCALE_NONE, 0, 0, 0, 0);
    mc_dataReadDouble high(MC_READ_HOLDING_REGISTERS, 110, MC_INT, MC_SCALE_NONE, 0, 0, 0, 0);
    mc_dataReadDouble middle(MC_READ_HOLDING_REGISTERS, 104, MC_INT, MC_SCALE_NONE, 0, 0, 0, 0);
    list.addToList(&high);
    // Added in descending order, so that the merged read's base of 100 has to come from the list's
    // sorting and not from the order of adding.
    list.addToList(&low);
    EXPECT_EQ(sweepOnce(list), (std::vector<Sent>{{3, 100, 11, true}}));
    list.addToList(&middle);
    // 104 lies between the two reads already merged, so the span stays 100 to 110 although a third
    // member has joined.
    EXPECT_EQ(sweepOnce(list), (std::vector<Sent>{{3, 100, 11, true}}));
    list.setMergeEnable(false);
    EXPECT_EQ(sweepOnce(list), (std::vector<Sent>{{3, 100, 2, false}, {3, 104, 1, false}, {3, 110, 1, false}}));
    list.setMergeEnable(true);
    EXPECT_EQ(sweepOnce(list), (std::vector<Sent>{{3, 100, 11, true}}));
    list.removeFromList(&high);
    // Without the read at 110 the furthest end is that of 104, which leaves 104 + 1 - 100 = 5
    // registers.
    EXPECT_EQ(sweepOnce(list), (std::vector<Sent>{{3, 100, 5, true}}));
    // The reads are declared after the list and are therefore destroyed before it; taking them out
    // first keeps the list from holding pointers to dead objects.
    for (mc_data* item : {&low, &middle}) list.removeFromList(item);
    EXPECT_EQ(sweepOnce(list), std::vector<Sent>{});
}

// The one-shot list sends an item and removes it: a merged read leaves with all its members and
// nothing of it stays behind. Reads that name their own slave are sent there one by one.
TEST_F(McData, OneShotListRemovesAMergedReadWithItsMembers) {
    mc_dataList list;
    mc_dataReadUnsignedInt low(MC_READ_HOLDING_REGISTERS, 100, MC_UINT);
    mc_dataReadUnsignedInt high(MC_READ_HOLDING_REGISTERS, 102, MC_UINT);
    list.addToList(&high);
    list.addToList(&low);
    // The merged read is made by the list, not by the test; the two reads at 100 and 102 reach it
    // through this one pointer.
    mc_data* merged = list.getNextInList();
    ASSERT_TRUE(static_cast<mc_dataRead*>(merged)->isMerged());
    list.doneWith(merged);
    // Removed after doneWith(), when the exchange is over. Removing the merged read must also
    // detach its members, which is checked through their list and next pointers.
    list.removeFromList(merged);
    EXPECT_EQ(low.list.load(), nullptr);
    EXPECT_EQ(high.list.load(), nullptr);
    EXPECT_EQ(low.next, nullptr);
    // getDeleteSafe() is true while an item is out for exchange, as the merged read is in a later
    // test, so false means that the owner may delete this one.
    EXPECT_FALSE(low.getDeleteSafe());
    EXPECT_EQ(list.getNextInList(), nullptr) << "the list is empty";

    mc_dataReadUnsignedInt first(MC_READ_HOLDING_REGISTERS, 100, MC_UINT);
    mc_dataReadUnsignedInt second(MC_READ_HOLDING_REGISTERS, 102, MC_UINT);
    // Registers 100 and 102 are the same pair that merged above. Having targets of their own is
    // what keeps these two apart, so each call below must return the original object and not a
    // merged read.
    first.setTarget("127.0.0.5", 1);
    second.setTarget("127.0.0.6", 1);
    list.addToList(&second);
    list.addToList(&first);
    // first was added last but has the lower register, so it still goes out first.
    EXPECT_EQ(list.getNextInList(), &first);
    list.doneWith(&first);
    list.removeFromList(&first);
    EXPECT_EQ(list.getNextInList(), &second);
    list.doneWith(&second);
    list.removeFromList(&second);
}

TEST_F(McData, MergedReplyReachesEveryMemberInside) {
    mc_dataList list;
    // The longer read at the same base comes second: the merged read must still cover it.
    mc_dataReadDouble shortRead(MC_READ_HOLDING_REGISTERS, 100, MC_INT, MC_SCALE_NONE, 0, 0, 0, 0);
    mc_dataReadDouble longRead(MC_READ_HOLDING_REGISTERS, 100, MC_REAL, MC_SCALE_NONE, 0, 0, 0, 0);
    mc_dataReadDouble far(MC_READ_HOLDING_REGISTERS, 110, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0);
    for (mc_data* d :
         {static_cast<mc_data*>(&far), static_cast<mc_data*>(&longRead), static_cast<mc_data*>(&shortRead)})
        list.addToList(d);
    // The cast gives null if the list returned a plain read, so the assertion below also proves
    // that merging took place.
    auto* merged = dynamic_cast<mc_dataReadMerge*>(list.getNextInList());
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(merged->count(), 11);
    // A reply laid into the merged read as its exchange would: REAL 10.0 at 100, 7 at 110.
    std::vector<u8> reply = frame(0, 0, 3, {22});
    // Eleven registers take 22 bytes, and register r starts at byte 2 * (r - 100). Register 110
    // therefore occupies bytes 20 and 21, and the 7 goes into the low one.
    std::vector<u8> regs(22, 0);
    regs[0] = 0x41;
    regs[1] = 0x20;
    regs[21] = 7;
    reply.insert(reply.end(), regs.begin(), regs.end());
    // reply() gives read access only, so the cast takes the place of the socket exchange that
    // would fill the buffer. The bytes are laid in before the status is set to success.
    const_cast<std::vector<u8>&>(merged->reply()).assign(reply.begin(), reply.end());
    merged->setStatus(MC_SUCCESS);
    list.doneWith(merged);
    EXPECT_DOUBLE_EQ(longRead.readValue(), 10.0);
    // The short read sees just the first register, 0x4120, which is the upper half of the REAL
    // that the long read decodes as 10.0 from the same bytes.
    EXPECT_DOUBLE_EQ(shortRead.readValue(), 16672.0);  // 0x4120
    EXPECT_DOUBLE_EQ(far.readValue(), 7.0);
    // The merged read still exists after doneWith() because its members are still listed, and a
    // status set on it is passed on to each of them.
    merged->setStatus(MC_ILLEGAL_ADDRESS);
    for (mc_data* d :
         {static_cast<mc_data*>(&far), static_cast<mc_data*>(&longRead), static_cast<mc_data*>(&shortRead)}) {
        EXPECT_EQ(d->getStatus(), MC_ILLEGAL_ADDRESS);
        // Taking out the members one by one empties the merged read; the pointer merged must not
        // be used after this loop.
        list.removeFromList(d);
    }
    EXPECT_EQ(list.getNextInList(), nullptr) << "an emptied merged read leaves the list";
}

// The owner of a member finds it free while its merged read is being exchanged and deletes it at
// once: the reply then reaches the members left, and the deleted one is never touched.
TEST_F(McData, AMemberIsDeletedAtOnceWhileItsMergedReadIsExchanged) {
    mc_dataList list;
    std::vector<mc_dataReadDouble*> members;
    // Added from the highest register down, so members[0] is 102, members[1] is 101 and members[2]
    // is 100.
    for (u16 reg : {102, 101, 100}) {
        // Allocated on the heap because deleteTransaction() takes over and frees them.
        members.push_back(new mc_dataReadDouble(MC_READ_HOLDING_REGISTERS, reg, MC_UINT, MC_SCALE_NONE, 0, 0, 0, 0));
        list.addToList(members.back());
    }
    auto* merged = dynamic_cast<mc_dataReadMerge*>(list.getNextInList());
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(merged->count(), 3);
    // Between getNextInList() and doneWith() just the merged read counts as in use. Its members do
    // not, which is why an owner can delete one without waiting for the exchange.
    EXPECT_TRUE(merged->getDeleteSafe());
    for (mc_dataReadDouble* m : members) EXPECT_FALSE(m->getDeleteSafe()) << m->base();
    // Takes away the middle member, at 101, while the request for three registers is already out.
    mc_data::deleteTransaction(members[1]);
    std::vector<u8> reply = frame(0, 0, 3, {6});
    // Adds the values 1, 2 and 3 for registers 100, 101 and 102, high byte first.
    for (u8 value : {1, 2, 3}) reply.insert(reply.end(), {0, value});
    const_cast<std::vector<u8>&>(merged->reply()).assign(reply.begin(), reply.end());
    merged->setStatus(MC_SUCCESS);
    list.doneWith(merged);
    // The remaining members find their data by register offset and not by their place among the
    // members, so the missing 101 does not shift the value of 102: it still reads 3.
    EXPECT_DOUBLE_EQ(members[2]->readValue(), 1.0);
    EXPECT_DOUBLE_EQ(members[0]->readValue(), 3.0);
    EXPECT_EQ(members[0]->getStatus(), MC_SUCCESS);
    // Deleting the last members also empties the list, with no call to removeFromList() needed.
    for (mc_dataReadDouble* m : {members[0], members[2]}) mc_data::deleteTransaction(m);
    EXPECT_EQ(list.getNextInList(), nullptr);
}

TEST_F(McData, EchoCheckAllowsOnlyTheLengthByteToDiffer) {
    const struct {
        std::size_t at;
        u8 value;
        ENUM_MCStatus status;
    } cases[] = {{99, 0, MC_SUCCESS}, {5, 8, MC_SUCCESS}, {5, 7, MC_LOOPBACK_FAIL}, {11, 0xB7, MC_LOOPBACK_FAIL}};
    for (const auto& c : cases) {
        mc_dataLoopback echo;
        std::vector<u8> reply = echo.request();
        if (c.at < reply.size()) reply[c.at] = c.value;
        const_cast<std::vector<u8>&>(echo.reply()).assign(reply.begin(), reply.end());
        // Setting success on an echo triggers the comparison of reply with request, so the status
        // read back can be MC_LOOPBACK_FAIL instead. The reply must be in place before this call.
        echo.setStatus(MC_SUCCESS);
        EXPECT_EQ(echo.getStatus(), c.status) << c.at;
    }
}

}  // namespace
