// Device tasks against real slaves started here on their own loopback addresses: a pymodbus server
// and a libmodbus one, each holding the same registers. Every data type is read from what the peer
// encoded and written, then read back; exceptions 2 and 4 come from the peers themselves; a
// stopped peer is a silent server and a killed one a refused port.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_slave.h"
#include "kernel/clock.h"
#include "master/mc_device.h"
#include "systime/system_ticks.h"
#include "testsupport/build_paths.h"

namespace {

// Has to stay in step with setSocketTimeout(500) in SetUp: one advance by this much carries a
// pending exchange to its time-out without any real waiting.
constexpr u64 kTimeoutTicks = 30;  // 500 ms of the 60 Hz system clock

struct Peer {
    const char* name;
    const char* address;  // a loopback address of its own, so that each peer has its own connection
    // The front element is the program and the rest are its leading arguments; it must not be
    // empty, since SetUp takes front() and begin() + 1. The peer's address is appended as the last
    // argument.
    std::vector<std::string> command;
};
// googletest finds this by argument-dependent lookup and prints the name in its messages instead
// of the bytes of the struct.
void PrintTo(const Peer& p, std::ostream* out) { *out << p.name; }

std::vector<Peer> peers() {
    return {{"pymodbus", "127.0.0.7", {"/usr/bin/python3", QM_PYMODBUS_SLAVE}},
            {"libmodbus", "127.0.0.8", {QM_LIBMODBUS_SLAVE}}};
}

class McPeer : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        // For libmodbus this range is empty, so the address becomes its only argument, which is
        // what its main insists on; pymodbus gets the script path first and the address after it.
        std::vector<std::string> args(GetParam().command.begin() + 1, GetParam().command.end());
        args.emplace_back(GetParam().address);
        peer_ = std::make_unique<apptest::ChildProcess>(GetParam().command.front(), args);
        // The libmodbus peer binds to port 0 and prints the port it was given only once it
        // listens, so having the line also means that a connect can succeed. A line that is empty
        // or not a number gives 0 and fails the check below.
        const int port = std::atoi(peer_->readLine().c_str());
        ASSERT_GT(port, 0) << GetParam().name << " did not start";
        kernel::clockStart(kernel::ClockMode::Manual);
        mc_deviceRunnable::setSlavePort(static_cast<u16>(port));
        pool_ = std::make_unique<mc_socketPool>();
        device_ = std::make_unique<mc_deviceRunnable>(0, pool_.get());
        device_->setAddressOrName(GetParam().address);
        device_->setSocketTimeout(500);
        device_->setOnline(true);
        device_->setEnable(true);
    }
    // The task goes first, because it runs the device, which works with raw pointers to the items
    // and to the pool; freeing either of them earlier would leave a running task with dangling
    // pointers. device_ and task_ may be null here when SetUp or a test stopped at a failed
    // assertion.
    void TearDown() override {
        if (device_) device_->requestStop();
        if (task_) mctest::taskEnded(*task_);
        task_.reset();
        items_.clear();
        device_.reset();
        pool_.reset();
        kernel::clockShutdown();
    }
    // Ownership stays with items_, and the device gets only the raw pointer. That pointer remains
    // valid when the vector grows, because only the unique_ptr moves, not the object it owns.
    template <typename T, typename... A>
    T* add(A... args) {
        auto item = std::make_unique<T>(args...);
        T* raw = item.get();
        device_->add(raw, MC_HIGH);
        items_.push_back(std::move(item));
        return raw;
    }
    void run() {
        task_ = std::make_unique<OSTask>("MC00", 103, 0, 4000, device_.get());
        task_->start();
        kernel::clockSettle();
        maintain_system_ticks(1);  // the high list falls due at the next iteration
        kernel::clockAdvanceSysTicks(1);
    }
    // Lets the device sweep its list again and again until done() holds; the peer answers in real
    // time meanwhile.
    bool sweepsUntil(const std::function<bool()>& done) {
        // Bounds the wait at 400 sweeps of 5 ms, about 2 s of real time. The 60 Hz clock moves one
        // tick a sweep, so the 30 ticks of a socket time-out last some 150 ms of sleeping.
        for (int sweep = 0; sweep < 400; ++sweep) {
            // Settling comes before the check, so done() looks at the device after its task has
            // done what it can at the present time. done() runs once per sweep and may move the
            // clock itself.
            kernel::clockSettle();
            if (done()) return true;
            // The peer is a separate process that does not follow the manual clock, so it needs
            // real time to answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            maintain_system_ticks(1);
            kernel::clockAdvanceSysTicks(1);
        }
        return false;
    }
    // True for an empty list as well, so callers fill the list before they wait on it.
    template <typename Item>
    static bool allSucceeded(const std::vector<Item*>& items) {
        for (const Item* item : items) {
            if (item->getStatus() != MC_SUCCESS) return false;
        }
        return true;
    }
    mc_dataReadDouble* read(ENUM_MCFunctionCodes f, u16 reg, ENUM_MCDataTypes type, u8 bit = 0) {
        return add<mc_dataReadDouble>(f, reg, type, MC_SCALE_NONE, 0.0, 0.0, u8{0}, bit);
    }

    std::unique_ptr<apptest::ChildProcess> peer_;
    std::unique_ptr<mc_socketPool> pool_;
    std::unique_ptr<mc_deviceRunnable> device_;
    std::vector<std::unique_ptr<mc_data>> items_;
    std::unique_ptr<OSTask> task_;
};

struct ReadCase {
    ENUM_MCFunctionCodes function;
    u16 reg;
    ENUM_MCDataTypes type;
    u8 bit;
    f64 expected;
};

TEST_P(McPeer, ReadsEveryTypeThePeerHolds) {
    // The expected values follow from the raw registers. 12.5 is 0x41480000, held as 4148 0000 at
    // 10 and with its words exchanged at 12. Register 20 holds 0xFF85, which is -123 signed and
    // 65413 unsigned. -123456 is 0xFFFE1DC0, and 0xAB12 at 30 splits into 171 and 18. Register 40
    // holds 0x0020, where only bit 5 is set.
    const ReadCase cases[] = {
        {MC_READ_HOLDING_REGISTERS, 10, MC_REAL, 0, 12.5},
        {MC_READ_HOLDING_REGISTERS, 12, MC_REAL_SWAP, 0, 12.5},
        {MC_READ_HOLDING_REGISTERS, 20, MC_INT, 0, -123.0},
        {MC_READ_HOLDING_REGISTERS, 20, MC_UINT, 0, 65413.0},
        {MC_READ_HOLDING_REGISTERS, 22, MC_DINT, 0, -123456.0},
        {MC_READ_HOLDING_REGISTERS, 24, MC_DINT_SWAP, 0, -123456.0},
        {MC_READ_HOLDING_REGISTERS, 26, MC_UDINT, 0, 123456.0},
        {MC_READ_HOLDING_REGISTERS, 30, MC_UBYTE, 0, 171.0},  // the high byte
        {MC_READ_HOLDING_REGISTERS, 30, MC_BYTE, 0, 18.0},    // the low byte, signed
        {MC_READ_HOLDING_REGISTERS, 40, MC_BIT, 5, 1.0},
        {MC_READ_HOLDING_REGISTERS, 40, MC_BIT, 4, 0.0},
        // Bit reads carry their bits in the first data byte, which UBYTE takes.
        {MC_READ_COILS, 3, MC_UBYTE, 0, 1.0},
        {MC_READ_COILS, 2, MC_UBYTE, 0, 0.0},
        {MC_READ_DISCRETE_INPUTS, 2, MC_UBYTE, 0, 1.0},
        {MC_READ_INPUT_REGISTERS, 5, MC_UINT, 0, 777.0},
    };
    std::vector<mc_dataReadDouble*> reads;
    // Pushed in table order, because the checks below pair reads[i] with cases[i].
    for (const ReadCase& c : cases) reads.push_back(read(c.function, c.reg, c.type, c.bit));
    run();
    ASSERT_TRUE(sweepsUntil([&] { return allSucceeded(reads); }));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_DOUBLE_EQ(reads[i]->readValue(), cases[i].expected)
            << "function " << int(cases[i].function) << " register " << cases[i].reg << " type " << int(cases[i].type);
    }
}

struct WriteCase {
    ENUM_MCFunctionCodes write;
    ENUM_MCFunctionCodes readBack;
    u16 reg;
    ENUM_MCDataTypes type;
    f64 value;
    ENUM_MCDataTypes readType;
    f64 expected;
};

TEST_P(McPeer, WritesEveryTypeAndReadsItBack) {
    // The UDINT_SWAP row reads back as a plain UDINT to show the word order on the wire: 65536 is
    // 0001 0000, goes out as 0000 0001 and so reads as 1. BYTE 253 is 0xFD, stored as 0xFFFD,
    // which an INT read takes as -3. The 32-bit rows are two registers apart so that none
    // overwrites its neighbour.
    const WriteCase cases[] = {
        {MC_WRITE_MULTIPLE_REGISTERS, MC_READ_HOLDING_REGISTERS, 100, MC_REAL, -2.75, MC_REAL, -2.75},
        {MC_WRITE_MULTIPLE_REGISTERS, MC_READ_HOLDING_REGISTERS, 102, MC_REAL_SWAP, 1e6, MC_REAL_SWAP, 1e6},
        {MC_WRITE_MULTIPLE_REGISTERS, MC_READ_HOLDING_REGISTERS, 104, MC_DINT, -70000, MC_DINT, -70000},
        {MC_WRITE_MULTIPLE_REGISTERS, MC_READ_HOLDING_REGISTERS, 106, MC_DINT_SWAP, -70001, MC_DINT_SWAP, -70001},
        {MC_WRITE_MULTIPLE_REGISTERS, MC_READ_HOLDING_REGISTERS, 108, MC_UDINT, 3e9, MC_UDINT, 3e9},
        {MC_WRITE_MULTIPLE_REGISTERS, MC_READ_HOLDING_REGISTERS, 110, MC_UDINT_SWAP, 65536, MC_UDINT, 1},
        {MC_WRITE_SINGLE_REGISTER, MC_READ_HOLDING_REGISTERS, 112, MC_INT, -5, MC_INT, -5},
        {MC_WRITE_SINGLE_REGISTER, MC_READ_HOLDING_REGISTERS, 113, MC_UINT, 60000, MC_UINT, 60000},
        {MC_WRITE_SINGLE_REGISTER, MC_READ_HOLDING_REGISTERS, 114, MC_BYTE, 253, MC_INT, -3},  // sign-extended
        {MC_WRITE_SINGLE_REGISTER, MC_READ_HOLDING_REGISTERS, 115, MC_UBYTE, 200, MC_UINT, 200},
        {MC_WRITE_SINGLE_COIL, MC_READ_COILS, 7, MC_UINT, 5, MC_UBYTE, 1},  // any non-zero value is on
        {MC_WRITE_MULTIPLE_COILS, MC_READ_COILS, 9, MC_UINT, 1, MC_UBYTE, 1},
    };
    std::vector<mc_dataWriteDouble*> writes;
    for (const WriteCase& c : cases) {
        writes.push_back(add<mc_dataWriteDouble>(c.write, c.reg, c.type, MC_SCALE_NONE, 0.0, 0.0, u8{0}));
        writes.back()->writeValue(c.value);
    }
    run();
    ASSERT_TRUE(sweepsUntil([&] { return allSucceeded(writes); }));
    std::vector<mc_dataReadDouble*> reads;
    // Added only after every write has succeeded; a read queued together with the writes could
    // succeed with the register's earlier content.
    for (const WriteCase& c : cases) reads.push_back(read(c.readBack, c.reg, c.readType));
    ASSERT_TRUE(sweepsUntil([&] { return allSucceeded(reads); }));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_DOUBLE_EQ(reads[i]->readValue(), cases[i].expected)
            << "function " << int(cases[i].write) << " register " << cases[i].reg << " type " << int(cases[i].type);
    }
}

TEST_P(McPeer, PeerExceptionsTwoAndFour) {
    // Register 5000 lies past the libmodbus map, which holds 1000 holding registers (0 to 999),
    // and gives exception 2; 900 lies inside it but is the one register the peer fails on purpose,
    // with exception 4.
    mc_dataReadDouble* missing = read(MC_READ_HOLDING_REGISTERS, 5000, MC_UINT);
    mc_dataReadDouble* failing = read(MC_READ_HOLDING_REGISTERS, 900, MC_UINT);
    // Without merging, each read goes out as a request of its own and gets its own exception.
    device_->setEnableMerge(false);
    device_->setRetries(1);
    run();
    ASSERT_TRUE(sweepsUntil(
        [&] { return missing->getStatus() == MC_ILLEGAL_ADDRESS && failing->getStatus() == MC_SLAVE_FAILURE; }));
    // Only a lower bound, since a failing read may be sent again in later sweeps.
    EXPECT_GE(device_->getTOTAL_02(), 1u);
    EXPECT_GE(device_->getTOTAL_04(), 1u);
    EXPECT_FALSE(device_->isOffline()) << "exceptions are answers";
}

TEST_P(McPeer, StoppedPeerIsSilentAndKilledPeerRefuses) {
    mc_dataReadDouble* r = read(MC_READ_INPUT_REGISTERS, 5, MC_UINT);
    device_->setRetries(0);
    run();
    ASSERT_TRUE(sweepsUntil([&] { return r->getStatus() == MC_SUCCESS; }));
    device_->getTOTAL_TO();
    peer_->signal(SIGSTOP);  // the connection stays; nothing answers
    ASSERT_TRUE(sweepsUntil([&] {
        // Moves a whole time-out on each pass, so the device gives up after a few sweeps rather
        // than after 30 or more.
        kernel::clockAdvanceSysTicks(kTimeoutTicks);
        return device_->isOffline();
    }));
    EXPECT_EQ(r->getStatus(), MC_TIMEOUT);
    EXPECT_GE(device_->getTOTAL_TO(), 1u);
    // SIGKILL ends even a stopped process. Its death closes the listening socket, so a new connect
    // is refused at once instead of going unanswered.
    peer_->signal(SIGKILL);
    peer_->signal(SIGCONT);
    ASSERT_TRUE(sweepsUntil([&] {
        kernel::clockAdvanceSysTicks(kTimeoutTicks);
        return device_->getStatus() == MC_CONNECT_FAIL;
    })) << "the probe finds the port refused";
    EXPECT_TRUE(device_->isOffline());
}

// The generator's result becomes part of the test name, so peer names must be unique and hold only
// characters googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Peers, McPeer, ::testing::ValuesIn(peers()),
                         [](const ::testing::TestParamInfo<Peer>& p) { return std::string(p.param.name); });

}  // namespace
