// The slave on a loopback port, driven by a real master (libmodbus) and by raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/connection.h"
#include "access/own_bridges.h"
#include "access/security_services.h"
#include "exchange/exchange.h"
#include "fixture_class.h"
#include "kernel/clock.h"
#include "mbtcp/fb_modbus.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"
#include "slave/factory_mode.h"
#include "slave/net_settings.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

std::vector<std::pair<char, u16>> g_audit;  // ('i' login / 'o' logout, user)
u32 g_record_logins = 0;

class TcpSlaveTest : public fx::ParamTest {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        fx::ParamTest::SetUp();
        connectionTableClose();  // the connection manager opens the table
        fx::world().mode = 2;
        g_audit.clear();
        g_record_logins = 0;
        static constexpr AuditTrailHooks kAudit{
            .record_login = [](void*, u16 u) { g_audit.emplace_back('i', u); },
            .record_logout = [](void*, u16 u) { g_audit.emplace_back('o', u); },
        };
        static constexpr UserTableHooks kTable{
            .management = [](void*, u8 s) { return s == ENUM_RecordLogins ? g_record_logins : 0u; },
            .has_permission = fx::permitted,
        };
        security_ports::set_audit_trail(&kAudit);
        security_ports::set_user_table(&kTable);
        slave_ = std::make_unique<fb_modbus>(MbListenConfig{INADDR_LOOPBACK, 0});
        slave_->start();
        for (int i = 0; i < 1000 && slave_->manager()->boundPort() == 0; ++i) kernel::clockSettle();
        port_ = slave_->manager()->boundPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        for (modbus_t* m : masters_) {
            modbus_close(m);
            modbus_free(m);
        }
        slave_.reset();
        for (const int s : bridges_) own_bridges::remove(s);
        net_set_settings(NetSettings{});
        security_ports::set_user_table(nullptr);
        security_ports::set_audit_trail(nullptr);
        fx::ParamTest::TearDown();
        kernel::clockShutdown();
    }
    // Logs user 1 (Full Configuration) in on the slot, as the instrument block's login does.
    static void login(u8 slot) {
        connectionSetUser(slot, USER_SESSION, 1);
        connectionSetUserLoggedIn(slot, USER_SESSION);
    }
    // A master on a bridge's connection (bridge_socket), as the instrument's own web sessions are.
    modbus_t* master() {
        modbus_t* m = modbus_new_tcp("127.0.0.1", port_);
        masters_.push_back(m);
        modbus_set_slave(m, 255);
        modbus_set_response_timeout(m, 2, 0);
        EXPECT_EQ(modbus_set_socket(m, raw_socket()), 0);
        return m;
    }
    // A connection from a socket registered as one of the instrument's own bridges: slots 0-4.
    // A closed socket's number stays registered for the next socket that gets it.
    int raw_socket() { return connected_socket(true); }
    int connected_socket(bool bridge) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (bridge && bridges_.insert(s).second) EXPECT_TRUE(own_bridges::add(s));
        if (!bridge && bridges_.erase(s) > 0) own_bridges::remove(s);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }
    // One request (unit 255, the PDU given) on a plain socket; answers the reply's PDU.
    static std::vector<u8> ask(int s, const std::vector<u8>& pdu) {
        std::vector<u8> rq = {0, 7, 0, 0, 0, static_cast<u8>(pdu.size() + 1), 255};
        rq.insert(rq.end(), pdu.begin(), pdu.end());
        if (send(s, rq.data(), rq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rq.size())) return {};
        u8 header[7];
        if (recv(s, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return {};
        std::vector<u8> reply(static_cast<std::size_t>((header[4] << 8 | header[5]) - 1));
        if (recv(s, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) return {};
        return reply;
    }
    // Waits until the slot's task has seen its connection end, then reaps it.
    void reap(u8 slot) {
        for (int i = 0; i < 5000 && slave_->manager()->slotBusy(slot); ++i) {
            // The connection task sees the close in its socket read, outside the kernel's clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            slave_->manager()->manageInactiveConnections();
        }
    }

    std::unique_ptr<fb_modbus> slave_;
    std::vector<modbus_t*> masters_;
    std::set<int> bridges_;
    u16 port_ = 0;
};

TEST_F(TcpSlaveTest, AMasterReadsAndWritesParametersThroughTheMap) {
    modbus_t* m = master();
    fx::world().permissions = {{1, 8}};
    u16 values[2] = {1234, 0};
    EXPECT_EQ(modbus_write_register(m, 4200, 1234), -1);  // nobody logged in
    EXPECT_EQ(errno, EMBXILFUN);
    login(0);
    ASSERT_EQ(modbus_write_register(m, 4200, 1234), 1) << modbus_strerror(errno);
    EXPECT_FLOAT_EQ(PA_Get_Value(fx::at(0, 0, fx::FLOAT)), 12.34f);
    ASSERT_EQ(modbus_read_registers(m, 4200, 1, values), 1);
    EXPECT_EQ(values[0], 1234);
    u16 many[123] = {};
    EXPECT_EQ(modbus_write_registers(m, 5000, 123, many), 123);  // MBAP length 253
    EXPECT_EQ(modbus_write_register(m, 107, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    // Private function 104 through the master's raw request.
    const u8 req[] = {255, 104, fx::kClass, 0, 0, fx::FLOAT, 0, 2};
    ASSERT_GT(modbus_send_raw_request(m, req, sizeof req), 0);
    u8 rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    ASSERT_GT(modbus_receive_confirmation(m, rsp), 8);
    EXPECT_EQ(rsp[7], 104);
    EXPECT_EQ(rsp[8], 4);
}

// A write that changed stored data is answered once the store has run a whole cycle after it, and
// its connection waits for that, not the executor: another master is answered meanwhile. An
// unchanged or refused write is answered at once, with no cycle of the store at all.
TEST_F(TcpSlaveTest, OnlyAWriteThatChangedStoredDataWaitsForTheStoresCycle) {
    constexpr int kNvFloat = 4207;
    // The store counts a commit that changes bytes, as the real one does.
    static constexpr ParamHooks kStore{
        .instrument_mode = [](void*) { return fx::world().mode; },
        .nv_commit = [](void*, u8* dest, const u8* bytes, u8 length, u8) -> u8 {
            if (std::memcmp(dest, bytes, length) != 0) nvol::note_change();
            std::memcpy(dest, bytes, length);
            return 0;
        },
    };
    param_ports::set_hooks(&kStore);
    nvol_task store(nullptr);  // its iterations run when the test says
    fx::world().permissions = {{1, 8}};
    modbus_t* writer = master();
    modbus_t* reader = master();
    u16 value = 0;
    ASSERT_EQ(modbus_read_registers(writer, kNvFloat, 1, &value), 1);  // its slot is taken by now
    login(0);
    const CISP nv_float = fx::at(0, 0, fx::NVFLOAT);
    // Read as the slave writes it: under the database semaphore.
    const auto stored = [&] {
        ParamDbLock held;
        return PA_Get_Value(nv_float);
    };
    const f32 before = stored();
    std::atomic<int> answered{0};
    std::atomic<int> error{0};
    std::thread write([&] {
        const bool ok = modbus_write_register(writer, kNvFloat, 50) == 1;
        error.store(errno);
        answered.store(ok ? 1 : -1);
    });
    for (int i = 0; i < 2000 && stored() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stored() == before) write.join();
    ASSERT_NE(stored(), before) << answered.load() << " " << modbus_strerror(error.load());
    // The executor is free: the other master's read comes back while the write waits (served after
    // the write, it also tells that the write has taken its ticket).
    ASSERT_EQ(modbus_read_registers(reader, kNvFloat, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 50);
    EXPECT_EQ(answered.load(), 0);
    // The store's next cycle, begun after the write, commits it.
    store.next_transaction();
    write.join();
    EXPECT_EQ(answered.load(), 1);
    // No cycle runs from here on: these could not be answered if they waited for one.
    EXPECT_EQ(modbus_write_register(writer, kNvFloat, 50), 1) << modbus_strerror(errno);
    connectionSetUser(0, USER_SESSION, 0);
    EXPECT_EQ(modbus_write_register(writer, kNvFloat, 60), -1);
    EXPECT_EQ(errno, EMBXILFUN);
}

// A write held up in its commit, so that its transaction stays under way until released.
struct HeldCommit {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};

// Transactions run one at a time, whichever task runs them: a request that comes while another is
// under way is answered after it, even one that needs nothing of the parameters.
TEST_F(TcpSlaveTest, ARequestIsExecutedOnlyOnceTheOneUnderWayHasEnded) {
    constexpr int kNvFloat = 4207;
    static HeldCommit held;
    static constexpr ParamHooks kHeldStore{
        .context = &held,
        .instrument_mode = [](void*) { return fx::world().mode; },
        .nv_commit = [](void* context, u8* dest, const u8* bytes, u8 length, u8) -> u8 {
            auto* h = static_cast<HeldCommit*>(context);
            std::unique_lock lock(h->m);
            h->entered = true;
            h->cv.notify_all();
            h->cv.wait(lock, [h] { return h->released; });
            std::memcpy(dest, bytes, length);
            return 0;
        },
    };
    param_ports::set_hooks(&kHeldStore);
    fx::world().permissions = {{1, 8}};
    modbus_t* writer = master();
    u16 value = 0;
    ASSERT_EQ(modbus_read_registers(writer, kNvFloat, 1, &value), 1);  // its slot is taken by now
    login(0);
    const int other = raw_socket();
    std::thread write([&] { EXPECT_EQ(modbus_write_register(writer, kNvFloat, 70), 1) << modbus_strerror(errno); });
    {
        std::unique_lock lock(held.m);
        ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(5), [] { return held.entered; }));
    }
    // Function 8, sub-function 0: an echo that reads no parameter.
    const u8 echo[] = {0, 9, 0, 0, 0, 6, 255, 8, 0, 0, 0x12, 0x34};
    ASSERT_EQ(send(other, echo, sizeof echo, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof echo));
    u8 reply[sizeof echo] = {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recv(other, reply, sizeof reply, MSG_DONTWAIT), -1) << "answered while the write was under way";
    {
        std::lock_guard lock(held.m);
        held.released = true;
    }
    held.cv.notify_all();
    write.join();
    ASSERT_EQ(recv(other, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(0, std::memcmp(reply, echo, sizeof echo));
    close(other);
}

TEST_F(TcpSlaveTest, RightsComeFromTheConnectionsLoggedInUser) {
    modbus_t* m = master();
    EXPECT_EQ(modbus_write_register(m, 4210, 5), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    g_record_logins = 1;
    login(0);
    fx::world().permissions = {{1, fx::kClassRightsPermission}};
    EXPECT_EQ(modbus_write_register(m, 4210, 5), 1);
    EXPECT_EQ(PA_Get_Value(fx::at(0, 1, fx::CLASS_RIGHTS)), 5.0f);
    // The connection goes away: its logout still reaches the audit trail.
    modbus_close(m);
    reap(0);
    EXPECT_FALSE(slave_->manager()->slotBusy(0));
    EXPECT_EQ(g_audit, (std::vector<std::pair<char, u16>>{{'i', 1}, {'o', 1}}));
    char peer[18];
    net_get_slave_peer(0, peer, sizeof peer);
    EXPECT_STREQ(peer, "0.0.0.0");
}

// The register after a 16-bit view is no second name for it, and function 103's area 0 answers as
// function 3 does.
TEST_F(TcpSlaveTest, AMasterSeesEachViewTakeItsOwnWidth) {
    modbus_t* m = master();
    u16 values[2] = {};
    ASSERT_EQ(modbus_read_registers(m, 122, 1, values), 1);  // the connection has its slot now
    login(0);
    fx::world().permissions = {{1, 8}};
    {
        ParamDbLock held;
        ASSERT_EQ(pa_write_long(-5, PT_I32, fx::at(0, 0, fx::SHORT), WS_ENGINE, 1, CONN_INTERNAL), 0u);
    }
    ASSERT_EQ(modbus_write_register(m, 59909, 42), 1) << modbus_strerror(errno);
    {
        ParamDbLock held;
        EXPECT_EQ(PA_Get_Value(fx::at(0, 0, fx::SHORT)), -5.0f);
    }
    ASSERT_EQ(modbus_read_registers(m, 59908, 2, values), 2);
    EXPECT_EQ(values[0], 0xFFFB);
    EXPECT_EQ(values[1], 0x8000);
    // libmodbus does not know the private functions' reply lengths: a plain socket asks.
    const int s = raw_socket();
    EXPECT_EQ(ask(s, {103, 0, 0, 0xEA, 0x04, 0, 2}), (std::vector<u8>{103, 4, 0xFF, 0xFB, 0x80, 0x00}));
    close(s);
}

// Master A, logged in with Full Configuration, enters the factory sub-mode; master B, never
// logged in, cannot drive or leave it; when A's connection goes, the sub-mode goes with it.
TEST_F(TcpSlaveTest, TheFactorySubModeBelongsToTheMasterThatEnteredIt) {
    static int switches = 0;
    static int zeroed = 0;
    switches = zeroed = 0;
    FactoryHooks hooks;
    hooks.leds_all = [](bool) { ++switches; };
    hooks.zero_mac_address = [] { ++zeroed; };
    mbslave::set_factory_hooks(hooks);
    mbslave::factory_reset();
    fx::world().permissions = {{1, 8}};
    const auto diag = [](int s, u16 d) {
        const u8 hi = static_cast<u8>(d >> 8), lo = static_cast<u8>(d);
        EXPECT_EQ(ask(s, {8, 0, 0, hi, lo}), (std::vector<u8>{8, 0, 0, hi, lo})) << d;
    };
    const int a = raw_socket();
    diag(a, 0);  // slot 0 is A's once it has an answer
    const int b = raw_socket();
    diag(b, 0);
    login(0);
    diag(a, factory_cmd::kArm);
    diag(b, 1);  // would disarm A's entry, were it A's
    diag(a, kFactoryEntryDefault);
    ASSERT_TRUE(mb_factory_comms_authorised());
    for (u16 command : {factory_cmd::kZeroMac, factory_cmd::kLedsOn, factory_cmd::kLeave}) diag(b, command);
    EXPECT_EQ(zeroed, 0);
    EXPECT_EQ(switches, 0);
    EXPECT_TRUE(mb_factory_comms_authorised());
    diag(a, factory_cmd::kLedsOn);
    EXPECT_EQ(switches, 1);
    close(a);
    reap(0);
    EXPECT_FALSE(mb_factory_comms_authorised());
    close(b);
    mbslave::set_factory_hooks(FactoryHooks{});
}

TEST_F(TcpSlaveTest, APymodbusMasterGetsTheSameAnswers) {
    {
        ParamDbLock held;
        ASSERT_EQ(pa_write_float(PT_F32, fx::at(0, 0, fx::FLOAT), WS_ENGINE, 1, CONN_INTERNAL, 12.34f), 0u);
    }
    const std::string command = std::string("/usr/bin/python3 ") + QM_PYMODBUS_SCRIPT + " " + std::to_string(port_);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The values the stress cases read: a scaled view, the raw 32-bit images of a float and a long,
// and a 16-bit view whose neighbour is free.
void set_stress_values() {
    ParamDbLock held;
    ASSERT_EQ(pa_write_float(PT_F32, fx::at(0, 0, fx::FLOAT), WS_ENGINE, 1, CONN_INTERNAL, 12.34f), 0u);
    ASSERT_EQ(pa_write_long(3, PT_I32, fx::at(0, 0, fx::LONG), WS_ENGINE, 1, CONN_INTERNAL), 0u);
    ASSERT_EQ(pa_write_long(-5, PT_I32, fx::at(0, 0, fx::SHORT), WS_ENGINE, 1, CONN_INTERNAL), 0u);
}

// Five programs on the loopback address: slots 7-10, and 5 as the preferred master. The settings
// are the network block's, handed over before the listener starts, as the start-up does.
class TcpSlaveWithPreferredMaster : public TcpSlaveTest {
protected:
    void SetUp() override {
        NetSettings net;
        net.preferred_master_ip = [] { return "127.0.0.1"; };
        net_set_settings(net);
        TcpSlaveTest::SetUp();
    }
    void TearDown() override {
        TcpSlaveTest::TearDown();
        net_set_settings({});
    }
};

// Five masters at once, 10,000 requests in all: every reply reaches the connection that asked, in
// turn, with its transaction identifier and its values.
TEST_F(TcpSlaveWithPreferredMaster, FiveMastersAtOnceGetEachTheirOwnAnswers) {
    set_stress_values();
    const std::string command =
        std::string("/usr/bin/python3 ") + QM_PYMODBUS_STRESS_SCRIPT + " " + std::to_string(port_);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Requests sent back to back on one connection are answered one by one, in the order sent.
TEST_F(TcpSlaveTest, PipelinedRequestsAreAnsweredInOrder) {
    set_stress_values();
    struct Case {
        u16 start;
        u16 count;
        std::vector<u16> values;
    };
    const Case cases[] = {{4200, 1, {1234}}, {59908, 2, {0xFFFB, 0x8000}}, {59904, 2, {0x4145, 0x70A4}}};
    constexpr u16 kRequests = 300;
    std::vector<u8> burst;
    for (u16 tid = 0; tid < kRequests; ++tid) {
        const Case& c = cases[tid % std::size(cases)];
        const u8 rq[] = {static_cast<u8>(tid >> 8),
                         static_cast<u8>(tid),
                         0,
                         0,
                         0,
                         6,
                         255,
                         3,
                         static_cast<u8>(c.start >> 8),
                         static_cast<u8>(c.start),
                         0,
                         static_cast<u8>(c.count)};
        burst.insert(burst.end(), std::begin(rq), std::end(rq));
    }
    const int s = raw_socket();
    std::thread writer([&] { send(s, burst.data(), burst.size(), MSG_NOSIGNAL); });
    for (u16 tid = 0; tid < kRequests; ++tid) {
        const Case& c = cases[tid % std::size(cases)];
        std::vector<u8> reply(9 + 2 * c.count);
        ASSERT_EQ(recv(s, reply.data(), reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size())) << tid;
        ASSERT_EQ(reply[0] << 8 | reply[1], tid);
        ASSERT_EQ(reply[7], 3) << tid;
        ASSERT_EQ(reply[8], 2 * c.count) << tid;
        for (u16 i = 0; i < c.count; ++i) EXPECT_EQ(reply[9 + 2 * i] << 8 | reply[10 + 2 * i], c.values[i]) << tid;
    }
    writer.join();
    close(s);
}

// A request whose bytes come in two pieces (inside the header, at its end, inside the body) is
// answered once whole, and the connection then serves the next one as usual.
TEST_F(TcpSlaveTest, ARequestSentInPiecesIsAnsweredOnceWhole) {
    set_stress_values();
    const u8 rq[] = {0x12, 0x34, 0, 0, 0, 6, 255, 3, 4200 >> 8, 4200 & 0xFF, 0, 1};
    const int s = raw_socket();
    for (const std::size_t first : {1u, 3u, 5u, 6u, 8u, 11u}) {
        ASSERT_EQ(send(s, rq, first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
        // The connection task takes the first piece before the rest is on its way.
        for (int i = 0, queued = 1; i < 5000 && queued != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(ioctl(s, SIOCOUTQ, &queued), 0);
        }
        ASSERT_EQ(send(s, rq + first, sizeof rq - first, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rq - first));
        u8 reply[11] = {};
        ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply)) << first;
        EXPECT_EQ(reply[0] << 8 | reply[1], 0x1234) << first;
        EXPECT_EQ(reply[7], 3) << first;
        EXPECT_EQ(reply[9] << 8 | reply[10], 1234) << first;
    }
    close(s);
}

// A request that comes in one piece with the start of the next (inside its header, the header
// whole, inside its body) is answered, and the next one once its rest has come, each once.
TEST_F(TcpSlaveTest, ARequestArrivingWithTheStartOfTheNextIsAnsweredBeforeIt) {
    set_stress_values();
    const std::vector<u8> both = {0x00, 0x01, 0, 0, 0, 6, 255, 3, 4200 >> 8, 4200 & 0xFF, 0, 1,
                                  0x00, 0x02, 0, 0, 0, 6, 255, 3, 4200 >> 8, 4200 & 0xFF, 0, 1};
    const int s = raw_socket();
    for (const std::size_t ofNext : {3u, 6u, 9u}) {
        const std::size_t first = 12 + ofNext;
        ASSERT_EQ(send(s, both.data(), first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
        u8 reply[11] = {};
        ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply)) << ofNext;
        EXPECT_EQ(reply[0] << 8 | reply[1], 1) << ofNext;
        EXPECT_EQ(reply[9] << 8 | reply[10], 1234) << ofNext;
        ASSERT_EQ(send(s, both.data() + first, both.size() - first, MSG_NOSIGNAL),
                  static_cast<ssize_t>(both.size() - first));
        ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply)) << ofNext;
        EXPECT_EQ(reply[0] << 8 | reply[1], 2) << ofNext;
        EXPECT_EQ(reply[9] << 8 | reply[10], 1234) << ofNext;
    }
    close(s);
}

// A bad length field that came in one piece with a good request still ends the connection, once
// the good one is answered.
TEST_F(TcpSlaveTest, ABadLengthBehindAGoodRequestClosesTheConnectionAfterItsReply) {
    set_stress_values();
    const u8 both[] = {0x00, 0x01, 0, 0, 0, 6,   255, 3, 4200 >> 8, 4200 & 0xFF, 0, 1,
                       0x00, 0x02, 0, 0, 0, 255, 255, 3, 4200 >> 8, 4200 & 0xFF, 0, 1};
    const int s = raw_socket();
    ASSERT_EQ(send(s, both, sizeof both, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof both));
    u8 reply[11] = {};
    ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply[0] << 8 | reply[1], 1);
    u8 more = 0;
    EXPECT_EQ(recv(s, &more, 1, 0), 0) << "closed without a reply to the bad one";
    close(s);
}

// tshark captures a session on loopback and decodes every reply of the slave as Modbus/TCP, with
// no malformed frame; skipped where tshark is missing or may not capture.
TEST_F(TcpSlaveTest, TsharkDecodesTheSessionWithoutAMalformedFrame) {
    {
        ParamDbLock held;
        ASSERT_EQ(pa_write_float(PT_F32, fx::at(0, 0, fx::FLOAT), WS_ENGINE, 1, CONN_INTERNAL, 12.34f), 0u);
    }
    testsupport::TempDir dir;
    const std::string command =
        std::string("/usr/bin/python3 ") + QM_TSHARK_SCRIPT + " " + std::to_string(port_) + " " + dir.str();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "tshark cannot capture on loopback here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

TEST_F(TcpSlaveTest, BadLengthFieldsCloseTheConnectionWithoutReply) {
    for (u16 length : {1, 255}) {
        const int s = raw_socket();
        const u8 header[] = {0, 1, 0, 0, static_cast<u8>(length >> 8), static_cast<u8>(length), 255, 3};
        ASSERT_EQ(send(s, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        u8 buf[16];
        EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0) << length;  // closed, nothing sent
        close(s);
    }
}

// A sixth bridge connection is closed although the remote slots are free; a program on the
// loopback address that is no bridge is a peer like any other, served in a remote slot.
TEST_F(TcpSlaveTest, ASixthBridgeConnectionIsClosedAndALocalProgramIsAnyPeer) {
    for (int i = 0; i < 5; ++i) master();
    const int s = raw_socket();
    const u8 rq[] = {0, 1, 0, 0, 0, 6, 255, 3, 0x10, 0x68, 0, 1};
    send(s, rq, sizeof rq, MSG_NOSIGNAL);
    u8 buf[16];
    EXPECT_LE(recv(s, buf, sizeof buf, 0), 0);
    close(s);
    for (u8 slot = 0; slot < 5; ++slot) EXPECT_TRUE(slave_->manager()->slotBusy(slot));
    for (u8 slot = 5; slot < 11; ++slot) EXPECT_FALSE(slave_->manager()->slotBusy(slot));

    const int program = connected_socket(false);
    EXPECT_FALSE(ask(program, {3, 0x10, 0x68, 0, 1}).empty());
    EXPECT_TRUE(slave_->manager()->slotBusy(7));
    EXPECT_FALSE(connectionIsOwnBridge(7));
    close(program);
}

// A master that connects once per request (as the serial bridge does) finds the loopback slots of
// its ended connections free again before the engine's reaping comes round.
TEST_F(TcpSlaveTest, EndedConnectionsDoNotKeepTheNextLoopbackMasterOut) {
    const std::vector<u8> read = {3, 0x10, 0x68, 0, 1};
    for (int round = 0; round < 3; ++round) {
        std::vector<int> sockets;
        for (int i = 0; i < 5; ++i) {
            sockets.push_back(raw_socket());
            ASSERT_FALSE(ask(sockets.back(), read).empty()) << round << " " << i;
        }
        for (const int s : sockets) close(s);
        // Each slot's task sees its close in its socket read, outside the kernel's clock.
        for (u8 slot = 0; slot < 5; ++slot) {
            char peer[18] = "127.0.0.1";
            for (int i = 0; i < 5000 && std::strcmp(peer, "0.0.0.0") != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                net_get_slave_peer(slot, peer, sizeof peer);
            }
            ASSERT_STREQ(peer, "0.0.0.0") << "slot " << int{slot};
            EXPECT_TRUE(slave_->manager()->slotBusy(slot));
        }
    }
    const int s = raw_socket();
    EXPECT_FALSE(ask(s, read).empty());
    close(s);
}

}  // namespace
